// The onboarding chat's own state: its messages, the agent's current step,
// and a send that runs one agent task without a project. When the agent
// picks or creates a project, the exchange is kept in that project's chat.
import { useRef, useState } from "react";
import { useOrgSessionStore } from "../shared/orgSession";
import type { AgentProjectEvent, AgentStep } from "./types";
import { knowledgeCommands } from "../knowledge";
import { useProjectStore } from "../shared/projectStore";
import { newId } from "../util/ids";
import { chatCommands } from "./commands";
import { useConversationStore } from "../shared/conversationStore";
import type { Message } from "../shared/message";
import { ERROR_PREFIX } from "./sendChatTurn";

const now = () => new Date().toISOString();

// The agent's project: the project list reloaded, the project opened, and a
// conversation made there holding the question.
async function openOnboardingProject(projectId: string, question: Message): Promise<void> {
  try {
    const orgId = useOrgSessionStore.getState().session?.orgId ?? null;
    useProjectStore.getState().setProjects(await knowledgeCommands.listProjects(orgId));
    useProjectStore.getState().setActiveProject(projectId);
    const conversation = await chatCommands.createConversation(projectId, "Onboarding");
    // Saved before the conversation opens, so its list holds the question.
    await chatCommands.saveMessage({ ...question, conversationId: conversation.id });
    const store = useConversationStore.getState();
    store.addConversation(conversation);
    store.setActiveConversation(conversation.id);
  } catch (err) {
    console.error("Failed to open the onboarding project:", err);
  }
}

// The answer saved in the project's newest conversation, and shown there
// when that conversation is loaded.
async function saveOnboardingAnswer(projectId: string, answerId: string, answerText: string): Promise<void> {
  try {
    const conversations = await chatCommands.listConversations(projectId);
    const target = conversations[0];
    if (target) {
      const saved: Message = { id: answerId, conversationId: target.id, role: "assistant", content: answerText, createdAt: now() };
      await chatCommands.saveMessage(saved);
      const store = useConversationStore.getState();
      const shown = store.messages[target.id];
      if (shown && !shown.some((m) => m.id === saved.id)) store.addMessage(saved);
    }
  } catch (err) {
    console.error("Failed to save assistant message:", err);
  }
}

export function useOnboardingChat() {
  const [conversationId] = useState(newId);
  const [messages, setMessages] = useState<Message[]>([]);
  const [busy, setBusy] = useState(false);
  const [step, setStep] = useState<AgentStep | null>(null);
  const busyRef = useRef(false);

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
        projectReady = openOnboardingProject(event.projectId, user);
      };
      const onDone = async () => {
        finish();
        editAnswer({ content: answerText, streaming: false });
        if (projectId) {
          await projectReady;
          await saveOnboardingAnswer(projectId, answer.id, answerText);
        }
        resolve(answerText);
      };
      const onError = (error: string) => {
        finish();
        const sentence = ERROR_PREFIX + error;
        editAnswer({ content: sentence, streaming: false });
        resolve(sentence);
      };
      const onChunk = (chunk: string) => {
        answerText += chunk;
        editAnswer({ content: answerText });
      };
      chatCommands
        .runAgentTask({ conversationId, projectId: null, prompt: text, onStep: (s) => setStep(s), onChunk, onProject, onDone: () => void onDone(), onError })
        .catch((err) => onError(typeof err === "string" ? err : String(err)));
    });
  };

  return { messages, busy, step, send };
}
