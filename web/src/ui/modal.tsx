// A modal that holds a whole form (new account, package editor). The short questions of
// dialogs.tsx (confirm, prompt, message) are drawn above it when a form's action needs one.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import './dialogs.css';
import './modal.css';

let nextModalId = 1;

const FIELDS = 'input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled])';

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

  // Focus goes in at once, onto the box itself while the content is still loading, so Escape and
  // the Tab trap work from the start; the first field takes it over once it is drawn, unless the
  // person has moved on meanwhile. The opener gets focus back on close.
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const dialog = box.current;
    if (!dialog) {
      return undefined;
    }
    const firstField = () => dialog.querySelector<HTMLElement>(FIELDS);
    let observer: MutationObserver | null = null;
    const field = firstField();
    if (field) {
      field.focus();
    } else {
      dialog.focus();
      observer = new MutationObserver(() => {
        const arrived = firstField();
        if (!arrived) {
          return;
        }
        observer?.disconnect();
        if (document.activeElement === dialog) {
          arrived.focus();
        }
      });
      observer.observe(dialog, { childList: true, subtree: true });
    }
    return () => {
      observer?.disconnect();
      previous?.focus?.();
    };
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
      event.preventDefault();
      return;
    }
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    const at = focusable.indexOf(document.activeElement as HTMLElement);
    if (event.shiftKey && at <= 0) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (at === -1 || document.activeElement === last)) {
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
        tabIndex={-1}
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
