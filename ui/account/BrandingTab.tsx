// The administration console's branding tab: the assistant's identity in
// this workspace, applied while typing.
import { useOrgSessionStore, type Branding } from "../shared/orgSession";

const FIELDS: ReadonlyArray<{ key: keyof Branding; label: string }> = [
  { key: "companyName", label: "Company name" },
  { key: "productName", label: "Product name" },
  { key: "assistantIntro", label: "Assistant intro (spoken/chat)" },
];

export function BrandingTab() {
  const branding = useOrgSessionStore((s) => s.session?.branding);
  // Only an admin's edits are taken, so a teacher sees the values read-only
  // rather than fields that silently do nothing.
  const canEdit = useOrgSessionStore((s) => s.session?.role === "admin");
  const setBranding = useOrgSessionStore((s) => s.setBranding);
  return (
    <div data-testid="branding-tab" className="space-y-3">
      <div>
        <h3 className="font-semibold">Branding / voice identity</h3>
        <p className="text-xs text-muted-foreground">Shown in Talk orb and chat identity.</p>
      </div>
      {!canEdit && <p className="text-xs text-muted-foreground">Only company admins can change the branding.</p>}
      {FIELDS.map(({ key, label }) => (
        <label key={key} className="block text-xs">
          {label}
          <input
            className="mt-1 w-full rounded-md border border-border bg-background px-2 py-1.5 text-sm read-only:opacity-70"
            value={branding?.[key] ?? ""}
            readOnly={!canEdit}
            onChange={(e) => setBranding({ [key]: e.target.value })}
          />
        </label>
      ))}
    </div>
  );
}
