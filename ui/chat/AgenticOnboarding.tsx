// A chat with the agent that needs no project: the agent picks or creates
// the project, and the exchange is then kept in that project's chat.
import { useEffect, useRef, useState } from "react";
import { useSettingsStore } from "../settings";
import { ClassicTalk, TalkDock } from "../talk";
import { useTalkState } from "./TalkSection";
import { Composer } from "./Composer";
import { MessageView } from "./message/MessageView";
import { useOnboardingChat } from "./useOnboardingChat";
import { useStickToBottom } from "./useStickToBottom";
import { WorkBar } from "./WorkBar";

export const ONBOARDING_EXAMPLES = [
  "Onboard me to the payments service: https://github.com/acme/payments-service",
  "Explain this Confluence page: https://acme.atlassian.net/wiki/spaces/ENG/pages/12345/Architecture",
  "I am new — explain this project and what I should read first",
];

// The view's own classic Talk, whose questions go to the view's send. The
// agent needs no project, so listening is always allowed here.
function useOnboardingTalk(send: (text: string) => Promise<string>) {
  const gender = useSettingsStore((s) => s.voiceGender);
  const preloadLocalModel = useSettingsStore((s) => s.openaiApiKey.trim() === "");
  const latestSend = useRef(send);
  latestSend.current = send;
  const [talk] = useState(
    () => new ClassicTalk({ gender, preloadLocalModel, onUserUtterance: (text) => latestSend.current(text) }),
  );
  useEffect(() => talk.setOptions({ gender, preloadLocalModel }), [talk, gender, preloadLocalModel]);
  useEffect(() => () => talk.dispose(), [talk]);
  const state = useTalkState(talk);
  const dock = (
    <TalkDock
      active={state.active}
      phase={state.phase}
      interim={state.interim}
      error={state.error}
      supported={state.supported}
      gender={gender}
      onToggle={() => void talk.toggle()}
      onGenderChange={(g) => void useSettingsStore.getState().setVoiceGender(g)}
    />
  );
  return { phase: state.phase, dock };
}

export function AgenticOnboarding() {
  const { messages, busy, step, send } = useOnboardingChat();
  const list = useRef<HTMLDivElement>(null);
  const last = messages[messages.length - 1];
  useStickToBottom(list, messages.length, [last?.content, last?.streaming, step?.message]);

  const talk = useOnboardingTalk(send);
  const talkBusy = talk.phase === "thinking" || talk.phase === "speaking";

  return (
    <section data-testid="agentic-onboarding" className="flex h-full flex-col">
      <div ref={list} className="min-h-0 flex-1 overflow-y-auto px-4 py-4">
        {messages.length === 0 ? (
          <OnboardingWelcome onPick={(example) => void send(example)} />
        ) : (
          <div className="mx-auto flex max-w-5xl flex-col gap-4">
            {messages.map((m) => (
              <MessageView key={m.id} message={m} />
            ))}
          </div>
        )}
      </div>
      <div className="mx-auto w-full max-w-5xl shrink-0 space-y-2 px-4 pb-4">
        {busy && step && step.step !== "done" && <WorkBar step={step} label="Working" />}
        {talk.dock}
        <Composer
          onSend={(text) => void send(text)}
          disabled={busy || talkBusy}
          placeholder="Ask the agent to onboard you, fetch docs, or analyze a repo..."
        />
      </div>
    </section>
  );
}

function OnboardingWelcome({ onPick }: { onPick: (example: string) => void }) {
  return (
    <div className="mx-auto flex max-w-xl flex-col items-center py-16 text-center">
      <h2 className="font-display text-2xl font-bold">Agentic Onboarding</h2>
      <p className="mt-2 text-sm text-muted-foreground">
        Tell me what you need to learn. I can fetch Confluence pages, analyze Git repos, build a knowledge base, and answer your questions — all from one prompt.
      </p>
      <div className="mt-4 flex flex-col gap-2">
        {ONBOARDING_EXAMPLES.map((example) => (
          <button
            key={example}
            type="button"
            onClick={() => onPick(example)}
            className="rounded-lg border border-border px-3 py-2 text-left text-xs hover:border-primary/50 hover:bg-primary/10"
          >
            {example}
          </button>
        ))}
      </div>
    </div>
  );
}
