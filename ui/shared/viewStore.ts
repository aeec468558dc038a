// A store that lives as long as one view: each mounting of the view's
// provider makes its own, so nothing of it outlives the view and an answer
// that ends after the view closed changes nothing anyone sees. The view's
// parts reach it through the two hooks.
import { createContext, createElement, useContext, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import type { StoreApi } from "zustand/vanilla";

export interface ViewStore<S> {
  Provider: (props: { children: ReactNode }) => ReactNode;
  useApi: () => StoreApi<S>;
  useSelect: <T>(select: (s: S) => T) => T;
}

export function viewStore<S>(create: () => StoreApi<S>, name: string): ViewStore<S> {
  const Context = createContext<StoreApi<S> | null>(null);
  function Provider({ children }: { children: ReactNode }) {
    const [store] = useState(create);
    return createElement(Context.Provider, { value: store }, children);
  }
  function useApi(): StoreApi<S> {
    const store = useContext(Context);
    if (!store) throw new Error(`the ${name} store is used outside its view`);
    return store;
  }
  function useSelect<T>(select: (s: S) => T): T {
    return useStore(useApi(), select);
  }
  return { Provider, useApi, useSelect };
}
