// The administrator and client frames: sidebar with the menu sections, top bar with the user,
// the impersonation banner, and the guards that send a visitor to where they belong.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, describeError } from './api';
import { takeFlash, type Flash } from './flash';
import nav from './nav.json';
import { Link, navigate } from './router';
import { forgetMe, logout, useMe, type Me } from './session';
import { Brand } from './ui/brand';
import { Button, LoadingBlock, Notice } from './ui/components';

export type Area = 'admin' | 'client';

export interface NavItem {
  path: string;
  label: string;
}

interface NavSection {
  section: string;
  items: NavItem[];
}

export const menus: Record<Area, NavSection[]> = { admin: nav.admin, client: nav.client };

// The menu entry a page belongs to: the entry itself, or the closest parent entry (the file
// editor belongs to the file manager, a domain's DNS zone to My domains).
export function activeEntry(area: Area, path: string): NavItem | undefined {
  let best: NavItem | undefined;
  for (const section of menus[area]) {
    for (const item of section.items) {
      if (path === item.path || (path.startsWith(item.path) && item.path !== `/${area}/`)) {
        if (!best || item.path.length > best.path.length) {
          best = item;
        }
      }
    }
  }
  return best ?? (path === `/${area}/` ? menus[area][0].items[0] : undefined);
}

function ImpersonationBanner({ me }: { me: Me }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const stop = async () => {
    setBusy(true);
    setError('');
    try {
      await api('/auth/stop-impersonation', { method: 'POST' });
      forgetMe();
      window.location.assign('/admin/accounts/');
    } catch (failure) {
      setError(describeError(failure));
      setBusy(false);
    }
  };
  return (
    <div class="impersonation-banner" role="region" aria-label="Acting as a client">
      <span>
        You are acting as the client <strong>{me.username}</strong>. Changes you make apply to their hosting account.
      </span>
      {error && <span class="impersonation-error">{error}</span>}
      <Button variant="secondary" class="btn-small" busy={busy} onClick={() => void stop()}>
        Back to administrator
      </Button>
    </div>
  );
}

function Sidebar({ area, path, open, onNavigate }: { area: Area; path: string; open: boolean; onNavigate: () => void }) {
  const current = activeEntry(area, path);
  return (
    <aside class={`sidebar${open ? ' is-open' : ''}`} id="sidebar">
      <div class="sidebar-brand">
        <Link href={`/${area}/`} onClick={onNavigate} aria-label="Korvel dashboard">
          <Brand />
        </Link>
        <span class="sidebar-area">{area === 'admin' ? 'Administrator' : 'Client'}</span>
      </div>
      <nav aria-label="Main menu">
        {menus[area].map((section) => (
          <div class="nav-section" key={section.section}>
            <p class="nav-heading" id={`nav-${area}-${section.section}`}>
              {section.section}
            </p>
            <ul aria-labelledby={`nav-${area}-${section.section}`}>
              {section.items.map((item) => (
                <li key={item.path}>
                  <Link
                    href={item.path}
                    class={`nav-link${current?.path === item.path ? ' is-active' : ''}`}
                    aria-current={current?.path === item.path ? 'page' : undefined}
                    onClick={onNavigate}
                  >
                    {item.label}
                  </Link>
                </li>
              ))}
            </ul>
          </div>
        ))}
      </nav>
    </aside>
  );
}

function UserMenu({ me }: { me: Me }) {
  const [busy, setBusy] = useState(false);
  return (
    <div class="user-menu">
      <div class="user-chip">
        <span class="avatar" aria-hidden="true">
          {me.username.slice(0, 1).toUpperCase()}
        </span>
        <span class="user-text">
          <span class="user-name">{me.username}</span>
          <span class="user-role">{me.role === 'superadmin' ? 'Administrator' : 'Client'}</span>
        </span>
      </div>
      {/* The two-factor routes act on the administrator behind an impersonation, not on the
          client shown here, so the page is offered only outside it. */}
      {!me.impersonating && (
        <Link href="/two-factor/" class="btn btn-ghost btn-small">
          Two-factor
        </Link>
      )}
      <Button
        variant="secondary"
        class="btn-small"
        busy={busy}
        onClick={() => {
          setBusy(true);
          void logout();
        }}
      >
        Log out
      </Button>
    </div>
  );
}

function guardTarget(area: Area, me: Me): string | null {
  if (me.twoFactorSetupRequired) {
    return '/two-factor/';
  }
  if (area === 'admin' && me.role !== 'superadmin') {
    return '/client/';
  }
  if (area === 'client' && me.role === 'superadmin') {
    return '/admin/';
  }
  return null;
}

export function PanelLayout({ area, path, title, children }: { area: Area; path: string; title: string; children: ComponentChildren }) {
  const state = useMe();
  const [menuOpen, setMenuOpen] = useState(false);
  const [flash, setFlashState] = useState<Flash | null>(null);

  useEffect(() => {
    document.title = `${title} · Korvel`;
    setFlashState(takeFlash());
    setMenuOpen(false);
  }, [path]);

  const target = state.status === 'ready' ? guardTarget(area, state.me) : state.status === 'anonymous' ? '/login/' : null;
  useEffect(() => {
    if (target) {
      navigate(target, { replace: true });
    }
  }, [target]);

  if (state.status === 'error') {
    return (
      <div class="shell-message">
        <Notice tone="error" title="The panel did not answer">
          {state.message}
        </Notice>
        <Button onClick={() => window.location.reload()}>Try again</Button>
      </div>
    );
  }
  if (state.status !== 'ready' || target) {
    return (
      <div class="shell-message">
        <LoadingBlock />
      </div>
    );
  }

  const { me } = state;
  return (
    <div class="shell">
      <a class="skip-link" href="#main">
        Skip to content
      </a>
      <Sidebar area={area} path={path} open={menuOpen} onNavigate={() => setMenuOpen(false)} />
      {menuOpen && <div class="sidebar-scrim" onClick={() => setMenuOpen(false)} aria-hidden="true" />}
      <div class="shell-main">
        {area === 'client' && me.impersonating && <ImpersonationBanner me={me} />}
        <header class="topbar">
          <button
            type="button"
            class="menu-toggle"
            aria-controls="sidebar"
            aria-expanded={menuOpen ? 'true' : 'false'}
            onClick={() => setMenuOpen(!menuOpen)}
          >
            <span class="visually-hidden">Menu</span>
            <span class="menu-bars" aria-hidden="true" />
          </button>
          <span class="topbar-title">{title}</span>
          <UserMenu me={me} />
        </header>
        <main id="main" class="content" tabIndex={-1}>
          {flash && (
            <Notice tone={flash.tone}>
              {flash.text}
            </Notice>
          )}
          {children}
        </main>
      </div>
    </div>
  );
}

export function useCurrentMe(): Me | null {
  const state = useMe();
  return state.status === 'ready' ? state.me : null;
}
