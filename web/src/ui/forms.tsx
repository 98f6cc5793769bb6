// The form building blocks every screen uses: a labelled field with its hint and error, the
// switch, the submit button with the row of Cancel and submit, and the form that moves focus to
// the first problem after a submit.
import type { ComponentChildren, InputHTMLAttributes, Ref, RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Button } from './button';
import { Notice } from './components';
import './forms.css';

export function describedBy(id: string, error?: string, hint?: string): string | undefined {
  if (error) {
    return `${id}-error`;
  }
  return hint ? `${id}-hint` : undefined;
}

interface FieldProps {
  id: string;
  label: string;
  error?: string;
  hint?: string;
  children: ComponentChildren;
}

// Label, control, hint and inline error; the control itself is passed in and should carry the
// same id plus aria-describedby={describedBy(id, error, hint)}. TextField does this for text.
export function Field({ id, label, error, hint, children }: FieldProps) {
  return (
    <div class={`field${error ? ' has-error' : ''}`}>
      <label for={id}>{label}</label>
      {children}
      {hint && !error && (
        <p class="field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      )}
      {error && (
        <p class="field-error" id={`${id}-error`}>
          {error}
        </p>
      )}
    </div>
  );
}

type InputAttributes = Omit<InputHTMLAttributes<HTMLInputElement>, 'id' | 'value' | 'onInput' | 'ref' | 'class' | 'type'>;

export type TextFieldProps = InputAttributes & {
  id: string;
  label: string;
  value: string;
  onValue: (value: string) => void;
  type?: 'text' | 'password' | 'email' | 'url' | 'search' | 'tel' | 'number';
  error?: string;
  hint?: string;
  inputRef?: RefObject<HTMLInputElement>;
  inputClass?: string;
};

export function TextField({ id, label, value, onValue, type = 'text', error, hint, inputRef, inputClass, ...rest }: TextFieldProps) {
  return (
    <Field id={id} label={label} error={error} hint={hint}>
      <input
        {...rest}
        id={id}
        ref={inputRef}
        type={type}
        class={`input${inputClass ? ` ${inputClass}` : ''}`}
        value={value}
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={describedBy(id, error, hint)}
        onInput={(event) => onValue((event.target as HTMLInputElement).value)}
      />
    </Field>
  );
}

export interface SelectOption {
  value: string;
  label: string;
}

// A labelled drop-down of fixed choices (a destination, an account, a kind).
export function SelectField({ id, label, value, onValue, options, error, hint, inputClass }: { id: string; label: string; value: string; onValue: (value: string) => void; options: SelectOption[]; error?: string; hint?: string; inputClass?: string }) {
  return (
    <Field id={id} label={label} error={error} hint={hint}>
      <select
        id={id}
        class={`input${inputClass ? ` ${inputClass}` : ''}`}
        value={value}
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={describedBy(id, error, hint)}
        onChange={(event) => onValue((event.target as HTMLSelectElement).value)}
      >
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </Field>
  );
}

// Six digits from an authenticator app; anything else typed is dropped as it arrives.
export function CodeField({ onValue, label = '6-digit code', ...rest }: Omit<TextFieldProps, 'label'> & { label?: string }) {
  return (
    <TextField
      {...rest}
      label={label}
      inputClass="input-code"
      inputMode="numeric"
      autocomplete="one-time-code"
      maxLength={6}
      onValue={(value) => onValue(value.replace(/\D/g, ''))}
    />
  );
}

export function Switch({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (checked: boolean) => void; disabled?: boolean }) {
  return (
    <label class="switch">
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange((event.target as HTMLInputElement).checked)}
      />
      <span>{label}</span>
    </label>
  );
}

export function SubmitButton({ busy, disabled, variant, class: extra, children }: { busy?: boolean; disabled?: boolean; variant?: 'primary' | 'secondary' | 'danger'; class?: string; children: ComponentChildren }) {
  return (
    <Button type="submit" busy={busy} disabled={disabled} variant={variant} class={extra}>
      {children}
    </Button>
  );
}

interface FormActionsProps {
  // The submit button's text; without it the row only closes (a dialog that shows, not asks).
  submit?: ComponentChildren;
  // While the form's change runs the submit button is marked busy and ignores clicks; it shows
  // `busyLabel` then, where one is given.
  busy?: boolean;
  busyLabel?: ComponentChildren;
  disabled?: boolean;
  // 'danger' for a change that destroys something.
  variant?: 'primary' | 'secondary' | 'danger';
  // A Cancel button that closes without the change; before the submit button.
  onCancel?: () => void;
  cancelLabel?: string;
  cancelDisabled?: boolean;
  cancelRef?: Ref<HTMLButtonElement>;
  submitRef?: Ref<HTMLButtonElement>;
  // The row's class: a form's row by default, or the short questions' own.
  class?: string;
  // Further buttons, between Cancel and submit.
  children?: ComponentChildren;
}

// The row that ends a form or a dialog: Cancel, any further buttons, then submit.
export function FormActions({
  submit,
  busy = false,
  busyLabel,
  disabled,
  variant,
  onCancel,
  cancelLabel = 'Cancel',
  cancelDisabled,
  cancelRef,
  submitRef,
  class: rowClass = 'form-actions',
  children,
}: FormActionsProps) {
  return (
    <div class={rowClass}>
      {onCancel && (
        <Button variant="secondary" buttonRef={cancelRef} disabled={cancelDisabled} onClick={onCancel}>
          {cancelLabel}
        </Button>
      )}
      {children}
      {submit !== undefined && (
        <Button type="submit" variant={variant} busy={busy} disabled={disabled} buttonRef={submitRef}>
          {busy && busyLabel !== undefined ? busyLabel : submit}
        </Button>
      )}
    </div>
  );
}

const FIELDS = 'input:not([type="hidden"]):not([hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])';

// Where focus belongs once a submit has been handled: the first field marked invalid; failing
// that, when the form as a whole was refused, its first field; failing that, if focus was lost
// on the way (a re-rendered button), the button that submitted.
function placeFocus(form: HTMLFormElement, refused: boolean, submitter: HTMLElement | null): void {
  const invalid = form.querySelector<HTMLElement>('[aria-invalid="true"]');
  if (invalid) {
    invalid.focus();
    return;
  }
  if (refused) {
    form.querySelector<HTMLElement>(FIELDS)?.focus();
    return;
  }
  const active = document.activeElement;
  if ((!active || active === document.body) && submitter && form.contains(submitter)) {
    submitter.focus();
  }
}

interface FormProps {
  // Checks and sends; sets the field errors and `error` it finds. Runs once at a time.
  onSubmit: () => void | Promise<unknown>;
  // A refusal of the whole form (wrong password, server down), announced as an alert.
  error?: string | null;
  class?: string;
  children: ComponentChildren;
}

export function Form({ onSubmit, error, class: extra, children }: FormProps) {
  const form = useRef<HTMLFormElement>(null);
  const running = useRef(false);
  const submitter = useRef<HTMLElement | null>(null);
  const [handled, setHandled] = useState(0);

  useEffect(() => {
    if (handled > 0 && form.current) {
      placeFocus(form.current, Boolean(error), submitter.current);
    }
  }, [handled]);

  const submit = async (event: SubmitEvent) => {
    event.preventDefault();
    if (running.current) {
      return;
    }
    running.current = true;
    submitter.current = (event.submitter as HTMLElement | null) ?? null;
    try {
      await onSubmit();
    } finally {
      running.current = false;
      setHandled((count) => count + 1);
    }
  };

  return (
    <form ref={form} onSubmit={(event) => void submit(event as unknown as SubmitEvent)} noValidate class={`form-stack${extra ? ` ${extra}` : ''}`}>
      {/* Keyed by the attempt, so the same refusal given twice is announced twice. */}
      {error && (
        <Notice key={handled} tone="error">
          {error}
        </Notice>
      )}
      {children}
    </form>
  );
}

// True when a problems record holds at least one message.
export function hasProblems(problems: object): boolean {
  return Object.values(problems).some((message) => Boolean(message));
}
