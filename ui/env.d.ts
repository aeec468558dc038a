// Constants the build puts into the page.
declare const __QUENZA_CONTROL_PLANE_URL__: string;
declare const __QUENZA_SPEECH_MODEL__: { repo: string; revision: string };
