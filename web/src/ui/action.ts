// A change started from a button or a form: whether it is running, and the message it left.
// A second start of a running change is ignored (a double click sends one request), the busy
// mark always comes off when the change ends, however it ends, and nothing is written to a
// component that has gone away in the meantime.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { describeError } from '../api';

// How a run ended: finished, failed (its message is set), or not started because the same
// change was still running.
export type ActionEnd = 'done' | 'failed' | 'skipped';

// Turns a failure into the message to show; undefined leaves the message as it is (the caller
// put the failure somewhere else, such as next to a field).
export type Failed<M> = (failure: unknown) => M | undefined;

export type MessageUpdate<M> = M | null | ((current: M | null) => M | null);

interface RunSettings {
  // Names the button of a list row or of a group, so that several rows' changes can run side by
  // side, each one once, and the screen can mark the one that runs. One change when left out.
  key?: string;
  // The change leaves the page (a full page load follows): its button stays busy until then.
  staysBusy?: boolean;
  // Overrides the action's `keepsMessage` for this run.
  keepsMessage?: boolean;
}

// The failure text is the message by default, which only a text message can hold; any other
// kind of message says how a failure is put.
export type RunOptions<M> = RunSettings & (string extends M ? { failed?: Failed<M> } : { failed: Failed<M> });

export interface Action<M> {
  // True while any change of this action runs.
  busy: boolean;
  // The keys of the changes running now ('' for one started without a key).
  running: readonly string[];
  isRunning: (key?: string) => boolean;
  message: M | null;
  setMessage: (next: MessageUpdate<M>) => void;
  // Runs `work` unless the same change is running. A value it returns becomes the message;
  // a failure becomes the message through `failed`, or as its text.
  run: (work: () => Promise<M | undefined | void>, ...options: string extends M ? [RunOptions<M>?] : [RunOptions<M>]) => Promise<ActionEnd>;
}

export interface ActionOptions {
  // Leaves the last message shown while the next change runs; a run clears it otherwise.
  keepsMessage?: boolean;
}

export function useAction<M = string>({ keepsMessage = false }: ActionOptions = {}): Action<M> {
  const [running, setRunning] = useState<readonly string[]>([]);
  const [message, setMessageState] = useState<M | null>(null);
  // The running keys as of now: state lags a render behind, and two clicks can come within one.
  const live = useRef(new Set<string>());
  const mounted = useRef(true);

  useEffect(() => {
    return () => {
      mounted.current = false;
    };
  }, []);

  const setMessage = useCallback((next: MessageUpdate<M>) => {
    if (mounted.current) {
      setMessageState(next);
    }
  }, []);

  const run = async (work: () => Promise<M | undefined | void>, options?: RunOptions<M>): Promise<ActionEnd> => {
    const key = options?.key ?? '';
    if (live.current.has(key)) {
      return 'skipped';
    }
    live.current.add(key);
    // A run can start after an await of its caller (a confirmation) that outlived the component.
    if (mounted.current) {
      setRunning([...live.current]);
      if (!(options?.keepsMessage ?? keepsMessage)) {
        setMessageState(null);
      }
    }
    let end: ActionEnd = 'failed';
    try {
      const result = await work();
      end = 'done';
      if (result !== undefined) {
        setMessage(result);
      }
    } catch (failure) {
      const failed = options?.failed ?? (describeError as unknown as Failed<M>);
      const shown = failed(failure);
      if (shown !== undefined) {
        setMessage(shown);
      }
    } finally {
      if (end !== 'done' || !options?.staysBusy) {
        live.current.delete(key);
        if (mounted.current) {
          setRunning([...live.current]);
        }
      }
    }
    return end;
  };

  return {
    busy: running.length > 0,
    running,
    isRunning: (key = '') => running.includes(key),
    message,
    setMessage,
    run: run as Action<M>['run'],
  };
}
