// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MessageView } from "./MessageView";
import { MarkdownPart } from "./Markdown";
import { DIAGRAM_CONFIG, loadDiagramRenderer } from "./diagramRenderer";
import type { Message } from "../../shared/message";
import { initialConversationState, useConversationStore } from "../../shared/conversationStore";
import { initialOrgSessionState, useOrgSessionStore, type OrgSession } from "../../shared/orgSession";
import { resetTransport, setTransport } from "../../api/transport";
import { FakeTransport, settle } from "../../test/fakeTransport";
import { useCitedSourceStore } from "../../knowledge";
import { initialProjectState, useProjectStore } from "../../shared/projectStore";
import { initialLayoutState, useLayoutStore } from "../../shared/layoutStore";

// The diagram renderer is replaced: a source renders when `accept` says so.
const renderer = vi.hoisted(() => ({
  ids: [] as string[],
  sources: [] as string[],
  accept: (_source: string): boolean => true,
  configs: [] as unknown[],
}));
vi.mock("mermaid", () => ({
  default: {
    initialize: (config: unknown) => renderer.configs.push(config),
    render: async (id: string, source: string) => {
      renderer.ids.push(id);
      renderer.sources.push(source);
      if (!renderer.accept(source)) throw new Error(`Parse error in ${id.slice(-1)}`);
      return { svg: `<svg data-source-try="${id.slice(-1)}"></svg>` };
    },
  },
}));

const SESSION: OrgSession = {
  orgId: "o",
  orgName: "Org",
  role: "admin",
  segment: "personal",
  audience: "tech",
  userId: "u",
  userName: "U",
  userEmail: "u@x",
  branding: { productName: "Quenza", companyName: "Org", assistantIntro: "" },
  membersCanViewCompanyKb: false,
};

const answer = (content: string, fields: Partial<Message> = {}): Message => ({
  id: "a1",
  conversationId: "c1",
  role: "assistant",
  content,
  createdAt: "2026-01-01T00:00:00.000Z",
  ...fields,
});

// The first load of the renderer chunk takes longer than a render waits.
beforeAll(() => loadDiagramRenderer());

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  renderer.ids = [];
  renderer.sources = [];
  renderer.accept = () => true;
  useOrgSessionStore.setState({ ...initialOrgSessionState, session: SESSION });
  useConversationStore.setState({ ...initialConversationState });
});
afterEach(() => {
  cleanup();
  resetTransport();
  vi.restoreAllMocks();
});

const fence = (lang: string, body: string) => "```" + lang + "\n" + body + "\n```";

describe("Markdown", () => {
  it("draws code by the block rules and the language aliases", () => {
    render(
      <MessageView
        message={answer(
          [fence("", "one line"), fence("Python", "print(1)"), fence("sh", "ls -l"), fence("", "a\nb"), "Some `inline` text."].join("\n\n"),
        )}
      />,
    );
    const cards = screen.getAllByTestId("code-card");
    expect(cards.map((c) => [c.querySelector("[data-testid=code-card-language]")!.textContent, c.dataset.language])).toEqual([
      ["Python", "python"],
      ["sh", "bash"],
      ["code", "markup"],
    ]);
    expect(screen.getByText("one line").tagName).toBe("CODE");
    expect(screen.getByText("one line").closest("[data-testid=code-card]")).toBeNull();
    expect(screen.getByText("inline").tagName).toBe("CODE");
  });

  it("draws a long answer's first screens at once and the rest a part per task, the same as drawn whole", async () => {
    const sections = Array.from({ length: 60 }, (_, i) => `## Section ${i}\n\n${"Words of the answer. ".repeat(20)}\n\n- point ${i}\n- another\n`);
    const content = sections.join("\n");
    render(<MessageView message={answer(content)} />);
    const headings = () => screen.getByTestId("message-content").querySelectorAll("h2").length;
    expect(headings()).toBeGreaterThan(5);
    expect(headings()).toBeLessThan(60);
    const whole = render(<MarkdownPart text={content} streaming={false} />);
    // The same elements in the end; only the line breaks between blocks differ.
    const tags = (html: string) => html.replace(/>\s+</g, "><");
    await waitFor(() => expect(tags(screen.getByTestId("message-content").innerHTML)).toBe(tags(whole.container.innerHTML)));
  });

  it("turns a run of inline-code lines into one text card, a single line stays inline", () => {
    render(<MessageView message={answer("`a`\n  `b`\n`c`\n\ntext\n\n`solo`")} />);
    const cards = screen.getAllByTestId("code-card");
    expect(cards).toHaveLength(1);
    expect(cards[0].querySelector("[data-testid=code-card-language]")!.textContent).toBe("text");
    expect(cards[0].querySelector("code")!.textContent).toBe("a\nb\nc");
    expect(screen.getByText("solo").tagName).toBe("CODE");
  });

  it("drops script addresses and shows raw HTML as text; links open a new window", () => {
    render(<MessageView message={answer('[bad](javascript:alert(1)) [good](https://example.com) <img src=x onerror="alert(1)">')} />);
    expect(screen.getByText("bad").getAttribute("href")).toBe("");
    const good = screen.getByText("good");
    expect([good.getAttribute("href"), good.getAttribute("target"), good.getAttribute("rel")]).toEqual([
      "https://example.com",
      "_blank",
      "noopener noreferrer",
    ]);
    expect(document.querySelector("img:not([src='/quenza-logo.png'])")).toBeNull();
    expect(screen.getByTestId("message-content").textContent).toContain('<img src=x onerror="alert(1)">');
  });

  it("shows a spinner for a diagram while streaming, a cursor after text", () => {
    render(<MessageView message={answer(fence("mermaid", "graph TD\nA-->B"), { streaming: true })} />);
    expect(screen.getByText("Building call map…")).toBeTruthy();
    expect(screen.getByTestId("stream-cursor")).toBeTruthy();
    expect(renderer.ids).toEqual([]);
  });
});

describe("DiagramCard", () => {
  const ID = /^quenza-mermaid-[A-Za-z0-9_-]+-[0-9a-z]{1,6}-[01]$/;
  const BROKEN = "graph TD\napi.gw --> svc.a";
  const REPAIRED = 'graph TD\napi_gw["api.gw"] --> svc_a["svc.a"]';

  it.each([
    ["only repaired", (s: string) => s === REPAIRED, "0", true],
    ["only unrepaired", (s: string) => s === BROKEN, "1", false],
  ])("renders %s", async (_name, accept, drawnTry, note) => {
    renderer.accept = accept;
    render(<MessageView message={answer(fence("MERMAID", BROKEN))} />);
    await waitFor(() => expect(screen.getByTestId("diagram-drawing")).toBeTruthy());
    expect(screen.getByTestId("diagram-drawing").querySelector("svg")!.dataset.sourceTry).toBe(drawnTry);
    fireEvent.click(screen.getByText("Source"));
    expect(!!screen.queryByText("Rendered with auto-fixed node IDs for Mermaid compatibility.")).toBe(note);
    expect(screen.getByText("Diagram")).toBeTruthy();
    expect(renderer.ids.every((id) => ID.test(id))).toBe(true);
    expect(renderer.configs).toEqual([DIAGRAM_CONFIG]);
  });

  it("shows the source and the last message when neither try renders", async () => {
    renderer.accept = () => false;
    render(<MessageView message={answer(fence("mermaid", BROKEN))} />);
    await waitFor(() => expect(screen.getByTestId("diagram-error")).toBeTruthy());
    expect(screen.getByText("Could not render diagram — showing source.")).toBeTruthy();
    expect(screen.getByTestId("diagram-error-message").textContent).toBe("Parse error in 1");
    expect(renderer.sources).toEqual([REPAIRED, BROKEN]);
    expect(renderer.ids).toHaveLength(2);
    expect(renderer.ids.every((id) => ID.test(id))).toBe(true);
    expect(renderer.ids[0].slice(0, -2)).toBe(renderer.ids[1].slice(0, -2));
  });

  it("copies the unrepaired source; a clipboard failure keeps the label", async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<MessageView message={answer(fence("mermaid", BROKEN) + "\n\n" + fence("js", "x()"))} />);
    fireEvent.click(screen.getByTitle("Copy mermaid source"));
    await waitFor(() => expect(screen.getByTitle("Copy mermaid source").textContent).toBe("Copied"));
    expect(writeText).toHaveBeenCalledWith(BROKEN);
    fireEvent.click(screen.getByTitle("Copy code"));
    await act(() => settle(10));
    expect(screen.getByTitle("Copy code").textContent).toBe("Copy");
  });
});

describe("sources, waiting card and actions", () => {
  const cite = (source: string, sourcePath: string) => ({ source, sourcePath, heading: "H", score: 1 });
  const citations = [
    cite("memory", "/m/a.md"),
    cite("memory", "/m/a.md"),
    cite("code", "src/x.ts"),
    cite("web", "https://www.example.com/p"),
    cite("company_kb", "/kb/r.pdf"),
    cite("memory", "/m/b.md"),
  ];

  it("counts duplicate citations once", () => {
    const { rerender } = render(<MessageView message={answer("", { streaming: true, citations })} />);
    expect(screen.getByTestId("waiting-title").textContent).toBe("Reading knowledge…");
    expect(screen.getByTestId("waiting-line").textContent).toBe("Using 5 sources · drafting answer");
    expect(screen.getAllByTestId("citation-chip").map((c) => c.textContent)).toEqual(["a", "x.ts", "example.com", "r.pdf"]);
    expect(screen.getByText("+1 more")).toBeTruthy();

    rerender(<MessageView message={answer("Done.", { citations })} />);
    expect(screen.getByTestId("sources-count").textContent).toBe("5");
    fireEvent.click(screen.getByText("Sources"));
    expect(screen.getAllByTestId("citation-chip").map((c) => c.textContent)).toEqual([
      "Notea",
      "Codex.ts",
      "Webexample.com",
      "PDFr.pdf",
      "Noteb",
    ]);
    expect(screen.getAllByTestId("citation-chip")[0].title).toBe("H · /m/a.md");
  });

  it("lists chips as buttons named by heading and path that open the source in the knowledge panel", () => {
    useLayoutStore.setState({ ...initialLayoutState, rightPanelOpen: false, activeRightTab: "journal" });
    useProjectStore.setState({ ...initialProjectState, activeProjectId: "p1" });
    render(<MessageView message={answer("Done.", { citations: [cite("memory", "/m/a.md"), { ...cite("web", "https://e.test/x"), heading: " " }] })} />);
    fireEvent.click(screen.getByText("Sources"));
    const chips = screen.getAllByRole("button", { name: /a\.md|e\.test/ });
    expect(chips.map((c) => c.getAttribute("aria-label"))).toEqual(["H · /m/a.md", "https://e.test/x"]);
    fireEvent.click(screen.getByRole("button", { name: "H · /m/a.md" }));
    expect(useCitedSourceStore.getState().request).toEqual({ citation: cite("memory", "/m/a.md"), projectId: "p1" });
    expect(useLayoutStore.getState()).toMatchObject({ rightPanelOpen: true, activeRightTab: "memory" });
    useCitedSourceStore.getState().clear();
  });

  it("shows the status hint in the waiting card", () => {
    render(<MessageView message={answer(" ", { streaming: true, citations })} statusHint="Mapping the repository" />);
    expect(screen.getByTestId("waiting-title").textContent).toBe("Taking this in…");
    expect(screen.getByTestId("waiting-line").textContent).toBe("Mapping the repository");
    expect(screen.queryAllByTestId("citation-chip")).toEqual([]);
  });

  it("offers keep-as-topic above 40 characters and sends the nearest earlier user message", async () => {
    const forty = "x".repeat(40);
    const { rerender } = render(<MessageView message={answer(`  ${forty}  `)} projectId="p" conversationId="c1" />);
    expect(screen.queryByTestId("keep-as-topic")).toBeNull();

    useConversationStore.setState({
      messages: {
        c1: [
          { id: "u0", conversationId: "c1", role: "user", content: "first", createdAt: "" },
          { id: "u1", conversationId: "c1", role: "user", content: "second", createdAt: "" },
          answer(forty + "y"),
          { id: "u2", conversationId: "c1", role: "user", content: "later", createdAt: "" },
        ],
      },
    });
    fake.respond = () => ({ message: "" });
    rerender(<MessageView message={answer(forty + "y")} projectId="p" conversationId="c1" />);
    const button = screen.getByTestId("keep-as-topic");
    expect([button.textContent, button.title]).toEqual(["Save to context", "Save this exchange into a living business context"]);
    fireEvent.click(button);
    await waitFor(() => expect(screen.getByTestId("action-result").textContent).toBe("Saved to contexts"));
    expect(fake.calls[0]).toEqual({
      cmd: "save_chat_to_context",
      args: { projectId: "p", conversationId: "c1", userText: "second", assistantText: forty + "y", contextId: null },
    });

    fake.respond = () => {
      throw "Sign in to use Context Intelligence";
    };
    fireEvent.click(screen.getByTestId("keep-as-topic"));
    await waitFor(() => expect(screen.getByTestId("action-result").textContent).toBe("Sign in to use Context Intelligence"));
  });

  it("offers publishing in a team workspace unless hidden, opening the team-note dialog", () => {
    useOrgSessionStore.setState({ session: { ...SESSION, segment: "it" } });
    const { rerender } = render(<MessageView message={answer("Short answer.")} projectId="p" hidePublish />);
    expect(screen.queryByTestId("publish-answer")).toBeNull();
    rerender(<MessageView message={answer("Short answer.")} projectId="p" />);
    const button = screen.getByTestId("publish-answer");
    expect([button.textContent, button.title]).toEqual(["Save for the team", "Publish this reply into company knowledge"]);
    fireEvent.click(button);
    expect(screen.getAllByText("Decision").length).toBeGreaterThan(0);
  });

  it("offers the suggestion chips after a feed answer in a team workspace", () => {
    const send = vi.fn();
    useOrgSessionStore.setState({ session: { ...SESSION, segment: "it" } });
    render(<MessageView message={answer("## Got it\nAll in.")} onSuggestSend={send} />);
    fireEvent.click(screen.getByText("What should I know from this?"));
    expect(send).toHaveBeenCalledWith("What should I know from this?");
    const keep = screen.queryByTestId("keep-as-topic");
    expect(keep).toBeNull();
  });
});
