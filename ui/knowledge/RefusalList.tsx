// The chosen files that were not imported, one line each: the user's file
// name and the back end's reason.
import { refusalLine, type Refusal } from "./choose";

export function RefusalList({ refused, testId }: { refused: Refusal[] | undefined; testId: string }) {
  if (!refused || refused.length === 0) return null;
  return (
    <ul className="space-y-0.5 text-xs text-amber-700 dark:text-amber-400" data-testid={testId} aria-label="Files not imported">
      {refused.map((r, i) => (
        <li key={`${i}-${r.name}`} data-testid="refused-file" data-name={r.name} className="break-words">
          {refusalLine(r)}
        </li>
      ))}
    </ul>
  );
}
