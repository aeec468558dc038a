// The name of the knowledge a workspace kind keeps.
export function knowledgeLabel(kind: string | null | undefined): string {
  if (kind === "personal") return "My Knowledge";
  if (kind === "school") return "School Knowledge";
  return "Company Knowledge";
}
