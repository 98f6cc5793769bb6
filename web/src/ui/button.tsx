import type { ButtonHTMLAttributes, Ref } from 'preact';
import './button.css';

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type'> & {
  variant?: 'primary' | 'secondary' | 'danger' | 'ghost';
  busy?: boolean;
  type?: 'button' | 'submit';
  // The button element, for a dialog that puts focus on it.
  buttonRef?: Ref<HTMLButtonElement>;
};

// A busy button stays enabled for focus (a disabled one would drop focus to the page body while
// its request runs) and reports itself as unavailable; clicks on it do nothing until it is done.
export function Button({ variant = 'primary', busy = false, type = 'button', disabled, children, class: extra, onClick, buttonRef, ...rest }: ButtonProps) {
  return (
    <button
      ref={buttonRef}
      type={type}
      class={`btn btn-${variant}${extra ? ` ${String(extra)}` : ''}`}
      disabled={disabled}
      aria-disabled={busy ? 'true' : undefined}
      aria-busy={busy ? 'true' : undefined}
      onClick={(event) => {
        if (busy) {
          event.preventDefault();
          return;
        }
        if (typeof onClick === 'function') {
          onClick(event);
        }
      }}
      {...rest}
    >
      {busy && <span class="btn-spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}
