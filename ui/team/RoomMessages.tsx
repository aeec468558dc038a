// A team chat room's messages with their attachments, kept scrolled to the
// newest, then the line saying what the company learned.
import { useEffect, useRef } from "react";
import { AttachmentTile } from "./AttachmentTile";
import type { Room } from "./collab";
import { timeOf } from "./teamChatParts";
import { useTeamChat, useTeamChatStoreApi } from "./teamChatStore";

export function RoomMessages({ room, userId }: { room: Room; userId: string | undefined }) {
  const messages = useTeamChat((s) => s.messages);
  const learned = useTeamChat((s) => s.learned);
  const { setError } = useTeamChatStoreApi().getState();
  const listEnd = useRef<HTMLDivElement>(null);

  useEffect(() => {
    listEnd.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages.length]);

  return (
    <>
      <div className="min-h-0 flex-1 space-y-2 overflow-y-auto" data-testid="team-messages">
        {messages.length === 0 ? (
          <div className="py-6 text-center text-xs text-muted-foreground">
            <div className="font-semibold text-foreground">Say hello</div>
            Start the conversation — decisions and follow-ups are captured for the company automatically.
          </div>
        ) : (
          messages.map((m, i) => {
            const mine = !!userId && m.authorUserId === userId;
            return (
              <div key={m.id || m.clientId || i} data-testid="team-message" className={`flex flex-col ${mine ? "items-end" : "items-start"}`}>
                {!mine && <span className="text-[11px] text-muted-foreground">{m.authorName || m.authorEmail || "Teammate"}</span>}
                {m.body && (
                  <div className={`max-w-[85%] whitespace-pre-wrap rounded-lg px-2.5 py-1.5 text-sm ${mine ? "bg-primary/20" : "bg-secondary"}`}>{m.body}</div>
                )}
                {(m.attachments ?? []).map((a) => (
                  <AttachmentTile key={a.id} attachment={a} mine={mine} hideLearned={room.confidential} onError={setError} />
                ))}
                <span className="text-[10px] text-muted-foreground">{timeOf(m.createdAt)}</span>
              </div>
            );
          })
        )}
        <div ref={listEnd} />
      </div>
      {learned && <p data-testid="learned-line" className="text-xs text-emerald-500">{learned}</p>}
    </>
  );
}
