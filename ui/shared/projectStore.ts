import { create } from "zustand";
import type { AnalysisProgress, Project } from "./types";

export interface ProjectState {
  projects: Project[];
  activeProjectId: string | null;
  analysisProgress: Record<string, AnalysisProgress>;
  setProjects: (projects: Project[]) => void;
  addProject: (project: Project) => void;
  updateProject: (id: string, fields: Partial<Project>) => void;
  setActiveProject: (id: string | null) => void;
  setAnalysisProgress: (projectId: string, progress: AnalysisProgress) => void;
  clearAnalysisProgress: (projectId: string) => void;
}

// Each project keeps its own copy of its metadata object, so a view that
// edits one cannot change another's or the back end's reply.
function withOwnMetadata(project: Project): Project {
  const copy = { ...project };
  if (project.metadata) copy.metadata = { ...project.metadata };
  else delete copy.metadata;
  return copy;
}

export const initialProjectState = {
  projects: [] as Project[],
  activeProjectId: null as string | null,
  analysisProgress: {} as Record<string, AnalysisProgress>,
};

export const useProjectStore = create<ProjectState>()((set) => ({
  ...initialProjectState,
  setProjects: (projects) => set({ projects: projects.map(withOwnMetadata) }),
  addProject: (project) => set((s) => ({ projects: [withOwnMetadata(project), ...s.projects] })),
  updateProject: (id, fields) =>
    set((s) => {
      if (!s.projects.some((p) => p.id === id)) return s;
      return { projects: s.projects.map((p) => (p.id === id ? { ...p, ...fields } : p)) };
    }),
  setActiveProject: (id) => set({ activeProjectId: id }),
  setAnalysisProgress: (projectId, progress) =>
    set((s) => ({ analysisProgress: { ...s.analysisProgress, [projectId]: progress } })),
  clearAnalysisProgress: (projectId) =>
    set((s) => {
      if (!(projectId in s.analysisProgress)) return s;
      const next = { ...s.analysisProgress };
      delete next[projectId];
      return { analysisProgress: next };
    }),
}));
