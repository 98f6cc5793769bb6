// A one-time message carried across a client-side navigation ("Password updated", "2FA skipped").
import type { ComponentChildren } from 'preact';

export interface Flash {
  tone: 'success' | 'info' | 'warning';
  text: ComponentChildren;
}

let pendingFlash: Flash | null = null;

export function setFlash(flash: Flash): void {
  pendingFlash = flash;
}

export function takeFlash(): Flash | null {
  const flash = pendingFlash;
  pendingFlash = null;
  return flash;
}
