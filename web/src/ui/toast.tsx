// The answer to a change started from a list row or a dialog, kept in sight. A button far down a
// long list (or on a phone) would otherwise put its answer above the top of the window; here the
// answer floats at the bottom of the window until it is dismissed or the next one replaces it.
// The notice inside is a live region (status, or alert for a failure), so it is announced too.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { Notice } from './components';
import './toast.css';

interface ToastProps<M> {
  // Each new message (a new object) is shown again, even after the last one was dismissed.
  message: M | null;
  tone: (message: M) => 'error' | 'success' | 'info' | 'warning';
  title: (message: M) => string;
  children?: (message: M) => ComponentChildren;
}

export function Toast<M>({ message, tone, title, children }: ToastProps<M>) {
  const [dismissed, setDismissed] = useState<M | null>(null);
  if (message === null || message === dismissed) {
    return null;
  }
  return (
    <div class="toast">
      <Notice tone={tone(message)} title={title(message)}>
        {children?.(message)}
      </Notice>
      <button type="button" class="toast-close" aria-label="Dismiss message" onClick={() => setDismissed(message)}>
        <span aria-hidden="true">×</span>
      </button>
    </div>
  );
}
