// A modal that holds a whole form (new account, package editor). The short questions of
// dialogs.tsx (confirm, prompt, message) are drawn above it when a form's action needs one.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import './dialogs.css';
import './modal.css';

let nextModalId = 1;

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

interface ModalProps {
  title: string;
  description?: string;
  onClose: () => void;
  wide?: boolean;
  children: ComponentChildren;
}

export function Modal({ title, description, onClose, wide, children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const id = useRef(nextModalId++).current;
  const titleId = `modal-title-${id}`;
  const textId = `modal-text-${id}`;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>('input, select, textarea')?.focus();
    return () => previous?.focus?.();
  }, []);

  // Escape closes and Tab stays inside while it is open.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onClose();
      return;
    }
    if (event.key !== 'Tab' || !box.current) {
      return;
    }
    const focusable = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE));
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

  return (
    // No close on a click outside: a stray click must not throw away what was typed.
    <div class="modal-backdrop">
      <div
        class={`modal modal-form${wide ? ' modal-wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? textId : undefined}
        ref={box}
        onKeyDown={onKeyDown}
      >
        <h2 id={titleId} class="modal-title">
          {title}
        </h2>
        {description && (
          <p id={textId} class="modal-text">
            {description}
          </p>
        )}
        {children}
      </div>
    </div>
  );
}
