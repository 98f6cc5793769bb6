// In-page modal dialogs: prompts, confirmations and messages, each answered through a promise.
// One host element renders the queue, so any module (the API client included) can ask.
import { useEffect, useRef, useState } from 'preact/hooks';
import { FormActions } from './forms';
import './dialogs.css';

interface PromptRequest {
  kind: 'prompt';
  title: string;
  message: string;
  label: string;
  type?: 'text' | 'password';
  inputMode?: 'numeric' | 'text';
  autocomplete?: string;
  pattern?: string;
  maxLength?: number;
  confirmLabel?: string;
}

interface ConfirmRequest {
  kind: 'confirm';
  title: string;
  message: string;
  confirmLabel?: string;
  danger?: boolean;
}

interface MessageRequest {
  kind: 'message';
  title: string;
  message: string;
}

type Request = PromptRequest | ConfirmRequest | MessageRequest;

interface Pending {
  id: number;
  request: Request;
  resolve: (value: string | boolean | null) => void;
}

let queue: Pending[] = [];
let nextId = 1;
const listeners = new Set<() => void>();

function publish(): void {
  for (const listener of listeners) {
    listener();
  }
}

function enqueue(request: Request): Promise<string | boolean | null> {
  return new Promise((resolve) => {
    queue = [...queue, { id: nextId++, request, resolve }];
    publish();
  });
}

function settle(id: number, value: string | boolean | null): void {
  const entry = queue.find((item) => item.id === id);
  queue = queue.filter((item) => item.id !== id);
  publish();
  entry?.resolve(value);
}

export type PromptOptions = Omit<PromptRequest, 'kind'>;

// Resolves to the text entered, or null when the person cancels.
export function promptText(options: PromptOptions): Promise<string | null> {
  return enqueue({ kind: 'prompt', ...options }) as Promise<string | null>;
}

export function confirmAction(options: Omit<ConfirmRequest, 'kind'>): Promise<boolean> {
  return enqueue({ kind: 'confirm', ...options }).then((value) => value === true);
}

export function showMessage(options: Omit<MessageRequest, 'kind'>): Promise<void> {
  return enqueue({ kind: 'message', ...options }).then(() => undefined);
}

function DialogBox({ pending }: { pending: Pending }) {
  const { request } = pending;
  const [value, setValue] = useState('');
  const [invalid, setInvalid] = useState('');
  const firstField = useRef<HTMLInputElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = `dialog-title-${pending.id}`;
  const textId = `dialog-text-${pending.id}`;

  // A destructive confirmation starts on Cancel, so a stray Enter does not delete anything.
  const startOnCancel = request.kind === 'confirm' && request.danger === true;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    if (firstField.current) {
      firstField.current.focus();
    } else if (startOnCancel) {
      cancelButton.current?.focus();
    } else {
      primary.current?.focus();
    }
    return () => previous?.focus?.();
  }, []);

  const cancel = () => settle(pending.id, request.kind === 'confirm' ? false : null);

  const submit = (event: Event) => {
    event.preventDefault();
    if (request.kind === 'prompt') {
      if (value === '') {
        setInvalid(`${request.label} is required`);
        return;
      }
      if (request.pattern && !new RegExp(`^(?:${request.pattern})$`).test(value.trim())) {
        setInvalid('Enter the six digits shown in your authenticator app');
        return;
      }
      settle(pending.id, request.pattern ? value.trim() : value);
    } else {
      settle(pending.id, true);
    }
  };

  // Keeps Tab inside the dialog while it is open.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      cancel();
      return;
    }
    if (event.key !== 'Tab' || !dialog.current) {
      return;
    }
    const focusable = Array.from(
      dialog.current.querySelectorAll<HTMLElement>('input, button:not([disabled])'),
    );
    if (focusable.length === 0) {
      return;
    }
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  const isDanger = request.kind === 'confirm' && request.danger;
  let confirmLabel = 'OK';
  if (request.kind === 'prompt' || request.kind === 'confirm') {
    confirmLabel = request.confirmLabel ?? (request.kind === 'confirm' ? 'Confirm' : 'OK');
  }

  return (
    <div class="modal-backdrop" onMouseDown={(event) => event.target === event.currentTarget && cancel()}>
      <div
        class="modal"
        role={request.kind === 'message' ? 'alertdialog' : 'dialog'}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={textId}
        ref={dialog}
        onKeyDown={onKeyDown}
      >
        <form onSubmit={submit} noValidate>
          <h2 id={titleId} class="modal-title">
            {request.title}
          </h2>
          <p id={textId} class="modal-text">
            {request.message}
          </p>
          {request.kind === 'prompt' && (
            <div class={`field${invalid ? ' has-error' : ''}`}>
              <label for={`dialog-input-${pending.id}`}>{request.label}</label>
              <input
                id={`dialog-input-${pending.id}`}
                ref={firstField}
                type={request.type ?? 'text'}
                inputMode={request.inputMode}
                autocomplete={request.autocomplete}
                maxLength={request.maxLength}
                value={value}
                aria-invalid={invalid ? 'true' : undefined}
                aria-describedby={invalid ? `dialog-error-${pending.id}` : undefined}
                class={request.inputMode === 'numeric' ? 'input input-code' : 'input'}
                onInput={(event) => {
                  setValue((event.target as HTMLInputElement).value);
                  setInvalid('');
                }}
              />
              {invalid && (
                <p class="field-error" id={`dialog-error-${pending.id}`}>
                  {invalid}
                </p>
              )}
            </div>
          )}
          <FormActions
            class="modal-actions"
            submit={confirmLabel}
            variant={isDanger ? 'danger' : 'primary'}
            submitRef={primary}
            onCancel={request.kind !== 'message' ? cancel : undefined}
            cancelRef={cancelButton}
          />
        </form>
      </div>
    </div>
  );
}

export function DialogHost() {
  const [, setVersion] = useState(0);
  useEffect(() => {
    const listener = () => setVersion((v) => v + 1);
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  }, []);
  const current = queue[0];
  if (!current) {
    return null;
  }
  return <DialogBox key={current.id} pending={current} />;
}
