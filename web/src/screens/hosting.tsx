// Pieces the hosting screens (accounts, packages, the client's dashboard) share.
import { describeError } from '../api';
import { useAction } from '../ui/action';
import { Badge, formatTime, Notice } from '../ui/components';
import { Toast } from '../ui/toast';
import './hosting.css';

export function StatusBadge({ status }: { status: string | undefined }) {
  if (status === 'active') {
    return <Badge tone="success">active</Badge>;
  }
  if (status === 'suspended') {
    return <Badge tone="danger">suspended</Badge>;
  }
  return <Badge tone="neutral">{status || 'unknown'}</Badge>;
}

// A day is enough to tell accounts apart; the exact time stays in the tooltip.
export function Day({ value }: { value: string | undefined }) {
  const date = value ? new Date(value) : null;
  if (!date || Number.isNaN(date.getTime())) {
    return <span>{value || '—'}</span>;
  }
  return (
    <time dateTime={value} title={formatTime(value)}>
      {date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' })}
    </time>
  );
}

// What the last change on a screen came to, kept above the list until the next one: the server's
// message and, for a deletion that left things behind on the host, each warning.
export interface Outcome {
  tone: 'success' | 'warning' | 'error';
  title: string;
  text?: string;
  warnings?: string[];
}

function OutcomeDetails({ outcome }: { outcome: Outcome }) {
  if (!outcome.text && !(outcome.warnings && outcome.warnings.length > 0)) {
    return null;
  }
  return (
    <>
      {outcome.text && <p>{outcome.text}</p>}
      {outcome.warnings && outcome.warnings.length > 0 && (
        <ul class="outcome-warnings" aria-label="Warnings">
          {outcome.warnings.map((warning, index) => (
            <li key={index}>{warning}</li>
          ))}
        </ul>
      )}
    </>
  );
}

export function OutcomeNotice({ outcome }: { outcome: Outcome | null }) {
  if (!outcome) {
    return null;
  }
  return (
    <div class="outcome">
      <Notice tone={outcome.tone} title={outcome.title}>
        <OutcomeDetails outcome={outcome} />
      </Notice>
    </div>
  );
}

// The outcome of a change started from a list's rows, shown in sight of wherever the row was.
export function OutcomeToast({ outcome }: { outcome: Outcome | null }) {
  return (
    <Toast message={outcome} tone={(shown) => shown.tone} title={(shown) => shown.title}>
      {(shown) => <OutcomeDetails outcome={shown} />}
    </Toast>
  );
}

// The outcome of a change that failed: what did not happen, and the reason.
export function failedOutcome(title: string) {
  return (failure: unknown): Outcome => ({ tone: 'error', title, text: describeError(failure) });
}

// Changes started from a screen's buttons: each runs under a key that names its button (shown
// busy while it runs), and its message, or the failure under `failedTitle`, becomes the screen's
// outcome.
export function useOutcomeActions(setOutcome: (outcome: Outcome | null) => void) {
  const { run, isRunning } = useAction();
  const act = (key: string, failedTitle: string, work: () => Promise<string>) =>
    run(
      async () => {
        setOutcome(null);
        setOutcome({ tone: 'success', title: await work() });
      },
      {
        key,
        failed: (failure) => {
          setOutcome(failedOutcome(failedTitle)(failure));
          return undefined;
        },
      },
    );
  return { isWorking: isRunning, act };
}
