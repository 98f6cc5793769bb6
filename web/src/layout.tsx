// The administrator and client frames: sidebar with the menu sections, top bar with the user,
// the impersonation banner, and the guards that send a visitor to where they belong.
import type { ComponentChildren, RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { takeFlash, type Flash } from './flash';
import './layout.css';
import { loginAddress } from './login-return';
import { activeEntry, menus, type Area } from './menu';
import { Link, navigate } from './router';
import { forgetMe, logout, useMe, type Me } from './session';
import { useAction } from './ui/action';
import { Brand } from './ui/brand';
import { Button } from './ui/button';
import { LoadingBlock, Notice } from './ui/components';

export type { Area };

// Below this width the menu is a drawer over the page (keep in step with layout.css).
const DRAWER_QUERY = '(max-width: 900px)';

function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const list = window.matchMedia(query);
    const update = () => setMatches(list.matches);
    update();
    list.addEventListener('change', update);
    return () => list.removeEventListener('change', update);
  }, [query]);
  return matches;
}

function ImpersonationBanner({ me }: { me: Me }) {
  const { busy, message: error, run } = useAction();
  const stop = () =>
    run(
      async () => {
        await api('/auth/stop-impersonation', { method: 'POST' });
        forgetMe();
        window.location.assign('/admin/accounts/');
      },
      { staysBusy: true },
    );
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

interface SidebarProps {
  area: Area;
  path: string;
  // As a drawer the menu is out of reach (inert) while closed and takes focus when opened.
  drawer: boolean;
  open: boolean;
  // Closing by the close button returns focus to the toggle; following a link does not.
  onClose: () => void;
  onNavigate: () => void;
  closeRef: RefObject<HTMLButtonElement>;
}

function Sidebar({ area, path, drawer, open, onClose, onNavigate, closeRef }: SidebarProps) {
  const current = activeEntry(area, path);
  const hidden = drawer && !open;
  return (
    <aside
      class={`sidebar${open ? ' is-open' : ''}`}
      id="sidebar"
      inert={hidden}
      aria-hidden={hidden ? 'true' : undefined}
      aria-label={drawer ? 'Menu' : undefined}
    >
      <div class="sidebar-brand">
        <div class="sidebar-brand-text">
          <Link href={`/${area}/`} onClick={onNavigate} aria-label="Korvel dashboard">
            <Brand />
          </Link>
          <span class="sidebar-area">{area === 'admin' ? 'Administrator' : 'Client'}</span>
        </div>
        {drawer && (
          <button type="button" class="drawer-close" ref={closeRef} onClick={onClose}>
            <span aria-hidden="true">×</span>
            <span class="visually-hidden">Close menu</span>
          </button>
        )}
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
  // Logging out ends on the login page, so the button stays busy until then.
  const { busy, run } = useAction();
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
        onClick={() => void run(logout, { staysBusy: true })}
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
  const drawer = useMediaQuery(DRAWER_QUERY);
  const [menuOpen, setMenuOpen] = useState(false);
  const [flash, setFlashState] = useState<Flash | null>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const topbar = useRef<HTMLElement>(null);
  const open = drawer && menuOpen;

  useEffect(() => {
    document.title = `${title} · Korvel`;
    setFlashState(takeFlash());
    setMenuOpen(false);
  }, [path]);

  // The drawer opens below the top bar (which may sit under the impersonation banner), and
  // takes focus to its close button.
  useEffect(() => {
    if (!open) {
      return;
    }
    const bottom = Math.max(0, topbar.current?.getBoundingClientRect().bottom ?? 0);
    document.documentElement.style.setProperty('--drawer-top', `${bottom}px`);
    closeButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        closeMenu();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);

  const closeMenu = (returnFocus = true) => {
    setMenuOpen(false);
    if (returnFocus) {
      toggle.current?.focus();
    }
  };

  const target =
    state.status === 'ready' ? guardTarget(area, state.me) : state.status === 'anonymous' ? loginAddress() : null;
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
      <Sidebar area={area} path={path} drawer={drawer} open={open} onClose={() => closeMenu()} onNavigate={() => setMenuOpen(false)} closeRef={closeButton} />
      {open && <div class="sidebar-scrim" onClick={() => closeMenu()} aria-hidden="true" />}
      <div class="shell-main">
        {area === 'client' && me.impersonating && <ImpersonationBanner me={me} />}
        <header class="topbar" ref={topbar}>
          <button
            type="button"
            class="menu-toggle"
            ref={toggle}
            aria-controls="sidebar"
            aria-expanded={open ? 'true' : 'false'}
            onClick={() => (open ? closeMenu() : setMenuOpen(true))}
          >
            <span class="visually-hidden">Menu</span>
            <span class="menu-bars" aria-hidden="true" />
          </button>
          <span class="topbar-title">{title}</span>
          <UserMenu me={me} />
        </header>
        {/* Covered by the open drawer's scrim, so out of the Tab order until it closes. */}
        <main id="main" class="content" tabIndex={-1} inert={open}>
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
