// Confluence: the site address and its API token.
import { FormField, Section } from "./parts";

export function IntegrationsTab() {
  return (
    <div className="space-y-4">
      <Section title="Confluence">
        <FormField field="confluenceBaseUrl" label="Base URL" type="url" placeholder="https://your-company.atlassian.net/wiki" />
        <FormField field="confluenceToken" label="API Token" secret placeholder={"\u2022".repeat(16)} />
        <p className="text-xs text-muted-foreground">Generate from Atlassian → Account Settings → Security → API tokens</p>
      </Section>
    </div>
  );
}
