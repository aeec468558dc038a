// A chat with the agent that needs no project: the agent picks or creates
// the project, and the exchange is then kept in that project's chat.
import { useEffect, useRef, useState } from "react";
import { useOrgSessionStore } from "../shared/orgSession";
import type { AgentProjectEvent, AgentStep } from "./types";
import { knowledgeCommands } from "../knowledge";
import { useProjectStore } from "../shared/projectStore";
import { useSettingsStore } from "../settings";
import { ClassicTalk, TalkDock } from "../talk";
import { useTalkState } from "./TalkSection";
import { newId } from "../util/ids";
import { chatCommands } from "./commands";
import { Composer } from "./Composer";
import { useConversationStore } from "../shared/conversationStore";
import type { Message } from "../shared/message";
import { MessageView } from "./message/MessageView";
import { ERROR_PREFIX } from "./sendChatTurn";
import { useStickToBottom } from "./useStickToBottom";
import { WorkBar } from "./WorkBar";

export const ONBOARDING_EXAMPLES = [
  "Onboard me to the payments service: https://github.com/acme/payments-service",
  "Explain this Confluence page: https://acme.atlassian.net/wiki/spaces/ENG/pages/12345/Architecture",
  "I am new — explain this project and what I should read first",
];

const now = () => new Date().toISOString();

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
  const [conversationId] = useState(newId);
  const [messages, setMessages] = useState<Message[]>([]);
  const [busy, setBusy] = useState(false);
  const [step, setStep] = useState<AgentStep | null>(null);
  const busyRef = useRef(false);
  const list = useRef<HTMLDivElement>(null);
  const last = messages[messages.length - 1];
  useStickToBottom(list, messages.length, [last?.content, last?.streaming, step?.message]);

  const send = (text: string): Promise<string> => {
    if (busyRef.current) return Promise.resolve("");
    busyRef.current = true;
    setBusy(true);
    const user: Message = { id: newId(), conversationId, role: "user", content: text, createdAt: now() };
    const answer: Message = { id: newId(), conversationId, role: "assistant", content: "", createdAt: now(), streaming: true };
    setMessages((m) => [...m, user, answer]);
    setStep({ step: "planning", message: "Starting agent...", progress: 0, total: 6 });
    const editAnswer = (fields: Partial<Message>) =>
      setMessages((m) => m.map((x) => (x.id === answer.id ? { ...x, ...fields } : x)));

    let answerText = "";
    let projectId: string | null = null;
    // The project's conversation is made before the answer is saved there.
    let projectReady: Promise<void> = Promise.resolve();
    const finish = () => {
      busyRef.current = false;
      setBusy(false);
      setStep(null);
    };

    return new Promise<string>((resolve) => {
      const onProject = (event: AgentProjectEvent) => {
        projectId = event.projectId;
        projectReady = (async () => {
          try {
            const orgId = useOrgSessionStore.getState().session?.orgId ?? null;
            useProjectStore.getState().setProjects(await knowledgeCommands.listProjects(orgId));
            useProjectStore.getState().setActiveProject(event.projectId);
            const conversation = await chatCommands.createConversation(event.projectId, "Onboarding");
            // Saved before the conversation opens, so its list holds the question.
            await chatCommands.saveMessage({ ...user, conversationId: conversation.id });
            const store = useConversationStore.getState();
            store.addConversation(conversation);
            store.setActiveConversation(conversation.id);
          } catch (err) {
            console.error("Failed to open the onboarding project:", err);
          }
        })();
      };
      const onDone = async () => {
        finish();
        editAnswer({ content: answerText, streaming: false });
        if (projectId) {
          await projectReady;
          try {
            const conversations = await chatCommands.listConversations(projectId);
            const target = conversations[0];
            if (target) {
              const saved: Message = { id: answer.id, conversationId: target.id, role: "assistant", content: answerText, createdAt: now() };
              await chatCommands.saveMessage(saved);
              const store = useConversationStore.getState();
              const shown = store.messages[target.id];
              if (shown && !shown.some((m) => m.id === saved.id)) store.addMessage(saved);
            }
          } catch (err) {
            console.error("Failed to save assistant message:", err);
          }
        }
        resolve(answerText);
      };
      const onError = (error: string) => {
        finish();
        const sentence = ERROR_PREFIX + error;
        editAnswer({ content: sentence, streaming: false });
        resolve(sentence);
      };
      chatCommands
        .runAgentTask({
          conversationId,
          projectId: null,
          prompt: text,
          onStep: (s) => setStep(s),
          onChunk: (chunk) => {
            answerText += chunk;
            editAnswer({ content: answerText });
          },
          onProject,
          onDone: () => void onDone(),
          onError,
        })
        .catch((err) => onError(typeof err === "string" ? err : String(err)));
    });
  };

  const talk = useOnboardingTalk(send);
  const talkBusy = talk.phase === "thinking" || talk.phase === "speaking";

  return (
    <section data-testid="agentic-onboarding" className="flex h-full flex-col">
      <div ref={list} className="min-h-0 flex-1 overflow-y-auto px-4 py-4">
        {messages.length === 0 ? (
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
                  onClick={() => void send(example)}
                  className="rounded-lg border border-border px-3 py-2 text-left text-xs hover:border-primary/50 hover:bg-primary/10"
                >
                  {example}
                </button>
              ))}
            </div>
          </div>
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
