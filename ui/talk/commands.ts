// Speech, dictation and the realtime talk.
import { call, orNull, toBase64, type Bytes, type Opt } from "../api/call";
import type { RealtimeContextTurn } from "./types";

export interface SpeakOptions {
  fast?: boolean | null;
  engine?: "os" | "openai" | null;
}

export const talkCommands = {
  speakText: (text: string, gender: string, options: SpeakOptions = {}) =>
    call<null>("speak_text", { text, gender, fast: orNull(options.fast), engine: orNull(options.engine) }),
  stopSpeaking: () => call<null>("stop_speaking"),
  realtimeWsInterrupt: () => call<null>("realtime_ws_interrupt"),
  realtimeWsStop: () => call<null>("realtime_ws_stop"),
  transcribeAudio: (audio: Bytes, mimeType?: Opt<string>) =>
    call<string>("transcribe_audio", { audioBase64: toBase64(audio), mimeType: orNull(mimeType) }),
  realtimeWsStart: (projectId?: Opt<string>, voice?: Opt<string>, idleSecs?: Opt<number>, maxMins?: Opt<number>) =>
    call<null>("realtime_ws_start", {
      projectId: orNull(projectId),
      voice: orNull(voice),
      idleSecs: orNull(idleSecs),
      maxMins: orNull(maxMins),
    }),
  realtimeWsAppendAudio: (audio: Bytes) => call<null>("realtime_ws_append_audio", { audioBase64: toBase64(audio) }),
  realtimeWsSeedContext: (turns: RealtimeContextTurn[]) => call<null>("realtime_ws_seed_context", { turns }),
  realtimeAskKnowledge: (projectId: string, question: string) =>
    call<string>("realtime_ask_knowledge", { projectId, question }),
};
