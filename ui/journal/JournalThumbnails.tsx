// Up to four thumbnails of an entry's screenshots, read one after another;
// a failed read leaves an empty placeholder.
import { useEffect, useState } from "react";
import { journalCommands } from "./commands";

export const maxThumbnails = 4;

export function JournalThumbnails({ paths }: { paths: string[] }) {
  const shown = paths.slice(0, maxThumbnails);
  const key = JSON.stringify(shown);
  const [urls, setUrls] = useState<Array<string | null>>([]);
  useEffect(() => {
    let live = true;
    const list: string[] = JSON.parse(key);
    setUrls(list.map(() => null));
    (async () => {
      for (let i = 0; i < list.length; i++) {
        let url: string | null = null;
        try {
          url = await journalCommands.readJournalImageDataUrl(list[i]);
        } catch {
          url = null;
        }
        if (!live) return;
        const done = url;
        setUrls((prev) => prev.map((u, j) => (j === i ? done : u)));
      }
    })();
    return () => {
      live = false;
    };
  }, [key]);
  if (shown.length === 0) return null;
  return (
    <div className="mt-2 flex gap-2" data-testid="journal-thumbnails">
      {shown.map((path, i) =>
        urls[i] ? (
          <img key={path + i} src={urls[i]!} alt="" className="h-14 w-20 rounded object-cover" data-testid="journal-thumbnail" />
        ) : (
          <div key={path + i} className="h-14 w-20 rounded bg-secondary" data-testid="journal-thumbnail-empty" />
        ),
      )}
    </div>
  );
}
