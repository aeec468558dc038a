import type { StoredMessage } from "./types";

// A message as the page keeps it: the stored fields (an answer's citations
// among them) plus what only the view needs while an answer arrives.
export interface Message extends StoredMessage {
  streaming?: boolean;
}
