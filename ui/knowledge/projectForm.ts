// The add-project dialog's form: the source, its fields, the knowledge
// setup and the step it is on.
import { useRef, useState } from "react";
import { openDialog } from "../api/shell";

export type SourceType = "git_remote" | "git_local" | "confluence";
export type KnowledgeSetup = "analyze" | "import_docs";

export async function chooseFolder(title: string): Promise<string | null> {
  const result = await openDialog({ directory: true, title });
  return typeof result === "string" && result ? result : null;
}

// The form's fields and the step it is on. In a plain browser no dialog
// can give a folder's path: the field whose Browse was pressed takes the
// typed path instead, checked on adding.
export function useProjectForm() {
  const [step, setStep] = useState<"type" | "config">("type");
  const [type, setType] = useState<SourceType | null>(null);
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [localPath, setLocalPath] = useState("");
  const [memoryPath, setMemoryPath] = useState("");
  const [setup, setSetup] = useState<KnowledgeSetup>("analyze");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const nameRef = useRef<HTMLInputElement>(null);
  const localPathRef = useRef<HTMLInputElement>(null);
  const memoryPathRef = useRef<HTMLInputElement>(null);
  const [typedPath, setTypedPath] = useState<"local" | "memory" | null>(null);
  return {
    step, setStep, type, setType, name, setName, url, setUrl, localPath, setLocalPath, memoryPath, setMemoryPath,
    setup, setSetup, busy, setBusy, error, setError, nameRef, localPathRef, memoryPathRef, typedPath, setTypedPath,
  };
}

export type ProjectForm = ReturnType<typeof useProjectForm>;
