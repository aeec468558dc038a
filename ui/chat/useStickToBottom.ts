import { useEffect, useLayoutEffect, useRef, type DependencyList, type RefObject } from "react";

export const STICK_DISTANCE_PX = 96;

// Keeps a scrolling list at its end while the user has not scrolled away
// (less than 96 px from the end); a growing number of items always returns
// it to the end.
export function useStickToBottom(list: RefObject<HTMLElement | null>, count: number, deps: DependencyList): void {
  const stuck = useRef(true);
  const lastCount = useRef(count);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const onScroll = () => {
      stuck.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE_PX;
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, [list]);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (count > lastCount.current) stuck.current = true;
    lastCount.current = count;
    if (stuck.current) el.scrollTop = el.scrollHeight;
  }, [count, ...deps]);
}
