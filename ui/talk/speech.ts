// Speech output of answers through the back end's voice.
import { talkCommands } from "./commands";

export const SPEAK_LIMIT = 2200;

export interface SpeakAloudOptions {
  gender: string;
  engine?: string;
  limit?: number;
}

// Speaks at most `limit` characters (code points); an empty text says
// nothing. Failures are logged: speech is never essential.
export function speakAloud(text: string, options: SpeakAloudOptions): Promise<void> {
  const cut = Array.from(text).slice(0, options.limit ?? SPEAK_LIMIT).join("").trim();
  if (cut === "") return Promise.resolve();
  const engine = options.engine === "openai" ? "openai" : "os";
  return talkCommands.speakText(cut, options.gender, { engine }).then(
    () => undefined,
    (err) => console.warn("Speech failed:", err),
  );
}

export function stopAllSpeech(): void {
  talkCommands.stopSpeaking().catch(() => {});
}
