// A view's run of one step against the back end: its busy flag up while it
// runs, its status line set first to `startText` (left as it is for null)
// and, on failure, to the error's text.
import { errorText } from "../util/text";

export interface StatusLine {
  setBusy: (busy: boolean) => void;
  setText: (text: string) => void;
}

export async function runWithStatus(line: StatusLine, startText: string | null, step: () => Promise<void>): Promise<void> {
  line.setBusy(true);
  if (startText !== null) line.setText(startText);
  try {
    await step();
  } catch (err) {
    line.setText(errorText(err));
  } finally {
    line.setBusy(false);
  }
}
