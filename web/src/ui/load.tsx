// Data a screen reads from the API, in one of three states, and the one way to show them: a
// loading line, the error alone with a way to try again, or the content. A failed load never
// falls through to the content's empty state ("nothing here yet" would be a false statement).
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, describeError } from '../api';
import { Button } from './button';
import { LoadingBlock, Notice } from './components';

export type Load<T> = { status: 'loading' } | { status: 'ready'; data: T } | { status: 'failed'; message: string };

export interface Loader<T> {
  state: Load<T>;
  // True while a load runs, including a reload that still shows the earlier data.
  busy: boolean;
  reload: () => Promise<void>;
  // Shows data that another call answered with (a change that returns the new list), and drops
  // the answer of any load still running.
  replace: (data: T) => void;
}

export function useLoad<T>(path: string): Loader<T> {
  const [state, setState] = useState<Load<T>>({ status: 'loading' });
  const [busy, setBusy] = useState(true);
  const latest = useRef(0);

  const reload = useCallback(async () => {
    const ticket = ++latest.current;
    setBusy(true);
    try {
      const data = await api<T>(path);
      if (ticket === latest.current) {
        setState({ status: 'ready', data });
      }
    } catch (failure) {
      if (ticket === latest.current) {
        setState({ status: 'failed', message: describeError(failure) });
      }
    } finally {
      if (ticket === latest.current) {
        setBusy(false);
      }
    }
  }, [path]);

  const replace = useCallback((data: T) => {
    latest.current += 1;
    setBusy(false);
    setState({ status: 'ready', data });
  }, []);

  useEffect(() => {
    void reload();
    return () => {
      // A screen left while its load runs ignores the answer.
      latest.current += 1;
    };
  }, [reload]);

  return { state, busy, reload, replace };
}

interface LoadedProps<T> {
  loader: Loader<T>;
  loadingLabel?: string;
  failedTitle?: string;
  children: (data: T) => ComponentChildren;
}

export function Loaded<T>({ loader, loadingLabel = 'Loading…', failedTitle = 'This could not be loaded', children }: LoadedProps<T>) {
  const { state, busy, reload } = loader;
  if (state.status === 'loading') {
    return <LoadingBlock label={loadingLabel} />;
  }
  if (state.status === 'failed') {
    return (
      <Notice
        tone="error"
        title={failedTitle}
        actions={
          <Button variant="secondary" class="btn-small" busy={busy} onClick={() => void reload()}>
            Try again
          </Button>
        }
      >
        {state.message}
      </Notice>
    );
  }
  return <>{children(state.data)}</>;
}
