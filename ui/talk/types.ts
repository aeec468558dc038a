// The realtime talk's records, as the back end sends them.

export interface RealtimeContextTurn {
  role: "user" | "assistant";
  text: string;
}

// The payload of `realtime-event`; every field but `type` may be absent.
export interface RealtimeUiEvent {
  type: string;
  phase?: string;
  text?: string;
  role?: "user" | "assistant";
  finalTranscript?: boolean;
  data?: string;
  message?: string;
}
