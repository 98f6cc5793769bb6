// Pieces of the screens that start long operations and restores: the status badge of a run, the
// switch groups a restore chooses its parts from, and the live progress of one restore.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, describeError } from '../api';
import { Badge, Card, Notice } from './components';
import { Switch } from './forms';
import './restores.css';

// A run's status as the run lists give it ("running", "success", "warning", "failed").
export function RunStatusBadge({ status }: { status: string }) {
  const tone = status === 'success' ? 'success' : status === 'failed' ? 'danger' : status === 'warning' ? 'warning' : 'info';
  const label = status === 'running' ? 'Running' : status === 'success' ? 'Success' : status === 'failed' ? 'Failed' : status === 'warning' ? 'Warning' : status;
  return <Badge tone={tone}>{label}</Badge>;
}

export function toggled(list: string[], name: string, on: boolean): string[] {
  return on ? [...list, name] : list.filter((entry) => entry !== name);
}

// One switch per name; nothing at all when there are no names.
export function ChoiceGroup({ legend, names, chosen, onChange }: { legend: string; names: string[]; chosen: string[]; onChange: (next: string[]) => void }) {
  if (names.length === 0) return null;
  return (
    <fieldset class="restore-choices">
      <legend>{legend}</legend>
      {names.map((name) => (
        <Switch key={name} label={name} checked={chosen.includes(name)} onChange={(on) => onChange(toggled(chosen, name, on))} />
      ))}
    </fieldset>
  );
}

// The row a restore task keeps up to date; `target` is the account, where the route tells it.
export interface RestoreState {
  status: string;
  currentStep: string;
  logOutput: string;
  target?: string;
}

// How often a running restore's state is read again.
const RESTORE_POLL_MS = 1000;

function restoreStatusBadge(status: string) {
  if (status === 'success') return <Badge tone="success">Finished</Badge>;
  if (status === 'failed') return <Badge tone="danger">Failed</Badge>;
  return <Badge tone="info">Running</Badge>;
}

// The state of one restore, read until it is no longer running. Before the task's first report
// its row does not exist yet, which the routes answer with 404: that is not an error here.
export function RestoreProgress({ id, read }: { id: string; read: (id: string) => Promise<RestoreState> }) {
  const [state, setState] = useState<RestoreState | null>(null);
  const [problem, setProblem] = useState('');
  // The reader of the first render is used throughout, so a new function per render of the
  // caller does not restart the polling.
  const reader = useRef(read);

  useEffect(() => {
    let stopped = false;
    let timer = 0;
    const poll = async () => {
      try {
        const row = await reader.current(id);
        if (stopped) return;
        setState(row);
        setProblem('');
        if (row.status !== 'running') return;
      } catch (failure) {
        if (stopped) return;
        if (!(failure instanceof ApiError && failure.status === 404)) setProblem(describeError(failure));
      }
      timer = window.setTimeout(() => void poll(), RESTORE_POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [id]);

  return (
    <Card title="Restore progress" id={`restore-progress-${id}`}>
      {problem && (
        <Notice tone="error" title="The restore's state could not be read">
          {problem}
        </Notice>
      )}
      {!state ? (
        <p role="status">Waiting for the restore to start…</p>
      ) : (
        <>
          <p role="status" aria-live="polite">
            {restoreStatusBadge(state.status)} <strong>{state.currentStep}</strong>
            {state.target ? ` · ${state.target}` : ''}
          </p>
          <pre class="restore-log" aria-label="Restoration log">
            {state.logOutput}
          </pre>
        </>
      )}
    </Card>
  );
}
