// The logged-in user as GET /auth/me describes it, fetched once and shared by every screen
// until something changes it (log-in, log-out, two-factor changes, impersonation).
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError } from './api';

export interface Me {
  id: string;
  username: string;
  email: string;
  role: string;
  twoFactorEnabled: boolean;
  twoFactorSetupRequired: boolean;
  twoFactorRequired: boolean;
  impersonating: boolean;
  accountId?: string;
  lastLogin?: string;
}

export interface LoginUser {
  id: string;
  username: string;
  email: string;
  role: string;
  twoFactorEnabled?: boolean;
  twoFactorSetupRequired?: boolean;
  accountId?: string;
}

export type MeState =
  | { status: 'loading' }
  | { status: 'ready'; me: Me }
  | { status: 'anonymous' }
  | { status: 'error'; message: string };

let pending: Promise<MeState> | null = null;
let latest: MeState = { status: 'loading' };
const listeners = new Set<(state: MeState) => void>();

async function fetchMe(): Promise<MeState> {
  try {
    const me = await api<Me>('/auth/me');
    return { status: 'ready', me };
  } catch (error) {
    if (error instanceof ApiError && (error.status === 401 || error.status === 404)) {
      return { status: 'anonymous' };
    }
    return { status: 'error', message: error instanceof Error ? error.message : String(error) };
  }
}

// Bumped whenever the cached answer is dropped: an answer to a question asked before that (say,
// "anonymous" from before a log-in, arriving late on a slow server) is stale and reaches no screen.
let generation = 0;

export function loadMe(): Promise<MeState> {
  if (!pending) {
    const asked = generation;
    const fetching: Promise<MeState> = fetchMe().then((state) => {
      if (asked !== generation) {
        return pending ?? loadMe();
      }
      latest = state;
      for (const listener of listeners) {
        listener(state);
      }
      return state;
    });
    pending = fetching;
  }
  return pending;
}

// Drops the cached answer; the next screen that needs it asks the server again.
export function forgetMe(): void {
  generation += 1;
  pending = null;
  latest = { status: 'loading' };
}

export function refreshMe(): Promise<MeState> {
  forgetMe();
  return loadMe();
}

export function useMe(): MeState {
  const [state, setState] = useState<MeState>(latest);
  useEffect(() => {
    listeners.add(setState);
    void loadMe().then(setState);
    return () => {
      listeners.delete(setState);
    };
  }, []);
  return state;
}

// Where a user belongs after log-in or on the root page.
export function homeFor(user: { role: string; twoFactorSetupRequired?: boolean }): string {
  if (user.twoFactorSetupRequired) {
    return '/two-factor/';
  }
  return user.role === 'superadmin' ? '/admin/' : '/client/';
}

export async function logout(): Promise<void> {
  try {
    await api('/auth/logout', { method: 'POST' });
  } catch {
    // Already logged out or unreachable: the log-in page is the right place either way.
  }
  forgetMe();
  window.location.assign('/login/');
}
