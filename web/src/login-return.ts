// The way back after a log-in: the log-in page is opened with the page the visitor was on
// (?next=) and, when an API call found the session gone, a note saying so (?session=ended).

// Addresses a visitor may be sent back to: panel pages of this origin only. Anything else
// (another host, a scheme, "//host", a backslash trick, the log-in page itself) is dropped.
export function safeReturnPath(value: string | null): string | null {
  if (!value || !value.startsWith('/') || value.startsWith('//') || value.includes('\\')) {
    return null;
  }
  let target: URL;
  try {
    target = new URL(value, window.location.origin);
  } catch {
    return null;
  }
  if (target.origin !== window.location.origin) {
    return null;
  }
  if (!target.pathname.startsWith('/admin/') && !target.pathname.startsWith('/client/')) {
    return null;
  }
  return target.pathname + target.search + target.hash;
}

// The log-in page address for a visitor who is on `from` (by default, the current page).
export function loginAddress(options: { sessionEnded?: boolean; from?: string } = {}): string {
  const from = options.from ?? window.location.pathname + window.location.search + window.location.hash;
  const query = new URLSearchParams();
  const back = safeReturnPath(from);
  if (back) {
    query.set('next', back);
  }
  if (options.sessionEnded) {
    query.set('session', 'ended');
  }
  const text = query.toString();
  return text ? `/login/?${text}` : '/login/';
}

export interface LoginContext {
  next: string | null;
  sessionEnded: boolean;
}

export function readLoginContext(): LoginContext {
  const query = new URLSearchParams(window.location.search);
  return { next: safeReturnPath(query.get('next')), sessionEnded: query.get('session') === 'ended' };
}
