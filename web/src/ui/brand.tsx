import './brand.css';
import type { ComponentChildren } from 'preact';

export function BrandMark({ size = 28 }: { size?: number }) {
  return (
    <svg class="brand-mark" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect width="32" height="32" rx="8" fill="currentColor" />
      <path d="M11 8v16M11 16.5 20.5 8M13.5 14.5 21 24" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round" fill="none" />
    </svg>
  );
}

export function Brand() {
  return (
    <span class="brand">
      <BrandMark />
      <span class="brand-name">Korvel</span>
    </span>
  );
}

// The frame of the screens that stand outside the panel layouts: log-in, two-factor, not found.
export function AuthFrame({ children, wide = false }: { children: ComponentChildren; wide?: boolean }) {
  return (
    <div class="auth-page">
      <main class={`auth-card${wide ? ' auth-card-wide' : ''}`}>
        <div class="auth-brand">
          <Brand />
        </div>
        {children}
      </main>
      <p class="auth-footer">Korvel hosting control panel</p>
    </div>
  );
}
