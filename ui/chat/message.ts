import type { RagCitation, StoredMessage } from "../api/types";

// A message as the page keeps it: the stored fields plus what only the view
// needs while an answer arrives.
export interface Message extends StoredMessage {
  citations?: RagCitation[];
  streaming?: boolean;
}
