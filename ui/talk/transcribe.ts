// Turning a recording into text: the back end's transcription first, the
// in-page recogniser when that fails or has no key.
import { talkCommands } from "./commands";
import { isEnglishOnlyModel, loadLocalSpeechModel, SPEECH_MODEL, type RecognizerOptions, type RecognizerResult } from "./localModel";
import { errorText } from "../util/text";
import { resampleLinear } from "./audio";

const MODEL_RATE = 16000;
// Failures that only mean "not through the back end": no warning for them.
const QUIET_FAILURES = ["no_openai_key", "audio_too_short"];

export function recordingType(recording: Blob): string {
  return recording.type || "audio/webm";
}

async function decodeForModel(recording: Blob): Promise<Float32Array> {
  const context = new AudioContext();
  try {
    const audio = await context.decodeAudioData(await recording.arrayBuffer());
    return resampleLinear(audio.getChannelData(0), audio.sampleRate, MODEL_RATE);
  } finally {
    void context.close().catch(() => {});
  }
}

function resultText(result: RecognizerResult): string {
  const first = Array.isArray(result) ? result[0] : result;
  const text = typeof first === "string" ? first : first?.text;
  return (text ?? "").trim();
}

export async function transcribeRecording(recording: Blob, onProgress: (text: string) => void): Promise<string> {
  onProgress("Transcribing with OpenAI Whisper…");
  try {
    const bytes = new Uint8Array(await recording.arrayBuffer());
    const text = (await talkCommands.transcribeAudio(bytes, recordingType(recording))).trim();
    if (text !== "") return text;
  } catch (err) {
    const why = errorText(err);
    if (!QUIET_FAILURES.some((q) => why.includes(q))) console.warn("OpenAI Whisper failed, falling back to local model:", err);
  }

  onProgress("Transcribing locally…");
  const recognise = await loadLocalSpeechModel(onProgress);
  const language: RecognizerOptions = isEnglishOnlyModel(SPEECH_MODEL.repo) ? {} : { language: "english", task: "transcribe" };
  try {
    const samples = await decodeForModel(recording);
    return resultText(await recognise(samples, { ...language, chunk_length_s: 30, return_timestamps: false }));
  } catch {
    // The runtime can read some containers the web view cannot decode.
    const url = URL.createObjectURL(recording);
    try {
      return resultText(await recognise(url, language));
    } finally {
      URL.revokeObjectURL(url);
    }
  }
}
