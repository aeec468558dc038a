// Listens to one back-end event while a component shows it: a null name
// listens to nothing, and a subscription whose acknowledgement arrives
// after the change or unmount is ended at once.
import { useEffect, useRef } from "react";
import { subscribe } from "./transport";

export function useEvent(event: string | null, handler: (payload: unknown) => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    if (!event) return;
    let live = true;
    let end: (() => void) | null = null;
    subscribe(event, (payload) => {
      if (live) current.current(payload);
    })
      .then((unsubscribe) => {
        if (live) end = unsubscribe;
        else unsubscribe();
      })
      .catch((err) => console.warn(`Failed to listen for ${event}:`, err));
    return () => {
      live = false;
      end?.();
    };
  }, [event]);
}
