// The one way the interface talks to the panel. The server's CSRF check refuses mutating calls
// without the X-Requested-With header, and fresh-authentication routes answer "reauth_required",
// which is handled here once for every screen.
import { loginAddress } from './login-return';
import { promptText, showMessage } from './ui/dialogs';

export const GENERIC_ERROR = 'Something went wrong';
const REAUTH_CANCELLED = 'Action cancelled: confirmation required';

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;

  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

export interface CallOptions {
  method?: string;
  body?: unknown;
  headers?: Record<string, string>;
}

// A page opened from the separate development front-end server (port 3000) talks to the panel on
// its default port; otherwise the API lives on the page's own origin.
export function apiBase(): string {
  const { protocol, hostname, port } = window.location;
  if (port === '3000') {
    const host = hostname.includes(':') ? `[${hostname}]` : hostname;
    return `${protocol}//${host}:1999/api`;
  }
  return '/api';
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function errorMessage(body: unknown): string {
  if (isRecord(body) && typeof body.error === 'string' && body.error !== '') {
    return body.error;
  }
  return GENERIC_ERROR;
}

export function otpRequired(body: unknown): boolean {
  return isRecord(body) && body.otpRequired === true;
}

// A full load of the page, which also drops every screen's cached answers.
function goTo(page: string, address: string = page): void {
  if (!window.location.pathname.startsWith(page)) {
    window.location.assign(address);
  }
}

interface RawAnswer {
  ok: boolean;
  status: number;
  body: unknown;
}

async function send(path: string, options: CallOptions): Promise<RawAnswer> {
  const headers: Record<string, string> = { 'X-Requested-With': 'korvel', ...(options.headers ?? {}) };
  const isForm = typeof FormData !== 'undefined' && options.body instanceof FormData;
  const hasType = Object.keys(headers).some((name) => name.toLowerCase() === 'content-type');
  if (!isForm && !hasType) {
    headers['Content-Type'] = 'application/json';
  }
  let payload: BodyInit | undefined;
  if (options.body !== undefined) {
    payload = isForm || typeof options.body === 'string' ? (options.body as BodyInit) : JSON.stringify(options.body);
  }
  let response: Response;
  try {
    response = await fetch(apiBase() + path, {
      method: options.method ?? 'GET',
      headers,
      body: payload,
      credentials: 'include',
    });
  } catch {
    throw new ApiError('The panel could not be reached. Check your connection and try again.', 0, null);
  }
  if (response.status === 204) {
    return { ok: response.ok, status: response.status, body: undefined };
  }
  const text = await response.text();
  let body: unknown = text;
  try {
    body = JSON.parse(text);
  } catch {
    // Not JSON: keep the text as it came.
  }
  return { ok: response.ok, status: response.status, body };
}

async function askCode(): Promise<string | null> {
  return promptText({
    title: 'Confirm it is you',
    message: 'Enter your 6-digit authenticator code:',
    label: 'Authenticator code',
    inputMode: 'numeric',
    autocomplete: 'one-time-code',
    pattern: '[0-9]{6}',
    maxLength: 6,
    confirmLabel: 'Confirm',
  });
}

async function confirmIdentity(): Promise<boolean> {
  const password = await promptText({
    title: 'Confirm it is you',
    message: 'This action needs you to confirm your password:',
    label: 'Password',
    type: 'password',
    autocomplete: 'current-password',
    confirmLabel: 'Confirm',
  });
  if (password === null) {
    return false;
  }
  let attempt = await send('/auth/reauth', { method: 'POST', body: { password } });
  if (!attempt.ok && otpRequired(attempt.body)) {
    const otp = await askCode();
    if (otp === null) {
      return false;
    }
    attempt = await send('/auth/reauth', { method: 'POST', body: { password, otp } });
  }
  if (attempt.ok) {
    return true;
  }
  const reason = isRecord(attempt.body) && typeof attempt.body.error === 'string' ? attempt.body.error : '';
  await showMessage({ title: 'Confirmation failed', message: reason || 'Confirmation failed' });
  return false;
}

// The access check's refusals when the session cookie no longer names a session or its user.
// The /auth routes also answer 401 for a wrong password or code, which is not a lost session;
// /auth/me is asked by the screens that decide where an anonymous visitor goes.
const SESSION_GONE = new Set(['Not logged in', 'User no longer exists']);

function sessionLost(path: string, status: number, message: string): boolean {
  if (status !== 401 || path === '/auth/me' || path === '/auth/login') {
    return false;
  }
  return !path.startsWith('/auth/') || SESSION_GONE.has(message);
}

// Calls the API and returns the parsed answer; every failure becomes an ApiError carrying the
// server's message, status and body.
export async function api<T = unknown>(path: string, options: CallOptions = {}, confirmed = false): Promise<T> {
  const answer = await send(path, options);
  if (answer.ok) {
    return answer.body as T;
  }
  const message = errorMessage(answer.body);
  if (answer.status === 403 && message === 'reauth_required' && !confirmed) {
    if (await confirmIdentity()) {
      return api<T>(path, options, true);
    }
    throw new ApiError(REAUTH_CANCELLED, 403, answer.body);
  }
  if (answer.status === 403 && message === '2fa_setup_required') {
    goTo('/two-factor/');
  } else if (sessionLost(path, answer.status, message)) {
    // The session ended under an open page: say so on the log-in page and come back here after.
    goTo('/login/', loginAddress({ sessionEnded: true }));
  }
  throw new ApiError(message, answer.status, answer.body);
}

export function describeError(error: unknown): string {
  if (error instanceof Error && error.message !== '') {
    return error.message;
  }
  return GENERIC_ERROR;
}

// Earlier forms of the interface kept a token and the user in local storage; credentials now live
// only in the HttpOnly session cookie, so leftovers are removed at start.
export function forgetStoredCredentials(): void {
  try {
    for (const key of ['token', 'user', 'korvel_token', 'korvel_user']) {
      window.localStorage.removeItem(key);
    }
  } catch {
    // Storage may be disabled; there is then nothing to remove.
  }
}

// ---- Hosting packages and accounts ----

export interface HostingPackage {
  id: string;
  name: string;
  diskQuotaMB: number;
  bandwidthMB: number;
  maxDomains: number;
  maxSubdomains: number;
  maxDNSRecords: number;
  maxEmails: number;
  price: number;
  createdAt: string;
  updatedAt: string;
  accountCount: number;
}

// Every member is written on an update: one left out would become 0.
export type PackageFields = Pick<
  HostingPackage,
  'name' | 'diskQuotaMB' | 'bandwidthMB' | 'maxDomains' | 'maxSubdomains' | 'maxDNSRecords' | 'maxEmails' | 'price'
>;

export interface HostingAccount {
  id: string;
  username: string;
  email: string;
  domain: string;
  packageId: string;
  packageName: string;
  status: string;
  diskUsedMB: number;
  diskQuotaMB: number;
  bandwidthUsedMB: number;
  bandwidthQuotaMB: number;
  domainCount: number;
  ip: string;
  createdAt: string;
}

export interface MyAccount extends HostingAccount {
  homePath: string;
}

export interface NewAccount {
  // A wish: the server derives the final name from it (or from the domain when left empty).
  username?: string;
  email: string;
  password: string;
  domain: string;
  packageId: string;
}

export interface CreatedAccount {
  id: string;
  username: string;
  email: string;
  domain: string;
  status: string;
  message: string;
}

export interface Outcome {
  message: string;
  // Host steps of a deletion that failed; the panel rows are gone all the same.
  warnings?: string[];
}

export const PACKAGES_PATH = '/admin/packages';
export const ACCOUNTS_PATH = '/admin/accounts';
export const MY_ACCOUNT_PATH = '/account';

const accountPath = (id: string) => `${ACCOUNTS_PATH}/${encodeURIComponent(id)}`;

export const listPackages = () => api<HostingPackage[]>(PACKAGES_PATH);

export const createPackage = (fields: PackageFields) =>
  api<HostingPackage>(PACKAGES_PATH, { method: 'POST', body: fields });

export const updatePackage = (id: string, fields: PackageFields) =>
  api<Outcome>(`${PACKAGES_PATH}/${encodeURIComponent(id)}`, { method: 'PUT', body: fields });

export const deletePackage = (id: string) =>
  api<Outcome>(`${PACKAGES_PATH}/${encodeURIComponent(id)}`, { method: 'DELETE' });

export const listAccounts = () => api<HostingAccount[]>(ACCOUNTS_PATH);

// Measures every account's disk and bandwidth first; answers only when that is done.
export const recalculateUsage = () =>
  api<HostingAccount[]>(`${ACCOUNTS_PATH}/recalculate-usage`, { method: 'POST' });

export const createAccount = (account: NewAccount) =>
  api<CreatedAccount>(ACCOUNTS_PATH, { method: 'POST', body: account });

export const setAccountSuspended = (id: string, suspended: boolean) =>
  api<Outcome>(`${accountPath(id)}/${suspended ? 'suspend' : 'unsuspend'}`, { method: 'PUT' });

export const deleteAccount = (id: string) => api<Outcome>(accountPath(id), { method: 'DELETE' });

export const changeAccountPassword = (id: string, password: string) =>
  api<Outcome>(`${accountPath(id)}/change-password`, { method: 'POST', body: { password } });

// Starts acting as the account's client; the session cookie then carries the client's identity.
export const impersonateAccount = (id: string) => api<unknown>(`${accountPath(id)}/impersonate`, { method: 'POST' });

export const myAccount = () => api<MyAccount>(MY_ACCOUNT_PATH);

// ---- Cron jobs ----

// The crontab of one account's system user: each job is a whole crontab line, in file order.
export interface CronJobs {
  username: string;
  jobs: string[];
}

export interface AddedCronJob {
  job: string;
}

// Administrators name the account in the query; a client's calls always act on their own account.
export function cronPath(accountId?: string): string {
  return accountId === undefined ? '/cron' : `/admin/cron?accountId=${encodeURIComponent(accountId)}`;
}

export const addCronJob = (path: string, schedule: string, command: string) =>
  api<AddedCronJob>(path, { method: 'POST', body: { schedule, command } });

// Removes every line of the crontab equal to `job`.
export const deleteCronJob = (path: string, job: string) => api<Outcome>(path, { method: 'DELETE', body: { job } });

// ---- Domains, DNS records and site certificates ----

// The same operations answer under /api/admin for administrators (every domain) and under /api
// for clients (their own account's domains only).
export type DomainScope = 'admin' | 'client';

export type DomainType = 'primary' | 'addon' | 'subdomain';

export interface DomainEntry {
  id: string;
  accountId: string;
  accountUsername: string;
  name: string;
  type: DomainType | string;
  status: string;
  phpVersion: string;
  // The folder the web server serves: the domain folder joined with docrootSubdir.
  documentRoot: string;
  docrootSubdir: string;
  sslStatus: 'none' | 'active' | 'expired' | string;
  sslExpires: string | null;
  createdAt: string;
  wpInstalled: boolean;
}

export interface AddedDomain {
  id: string;
  name: string;
  type: string;
  status: string;
}

export interface NewDomain {
  name: string;
  type: 'addon' | 'subdomain';
  // Read only for administrators; a client's domain always goes to its own account.
  accountId?: string;
}

export const DNS_TYPES = ['A', 'AAAA', 'CAA', 'CNAME', 'MX', 'NS', 'SRV', 'TXT'] as const;
export type DnsType = (typeof DNS_TYPES)[number];

export interface DnsRecord {
  id: string;
  domainId: string;
  type: string;
  name: string;
  content: string;
  ttl: number;
  // Only present when the record has one.
  priority?: number;
  createdAt: string;
}

export interface DnsRecordFields {
  type: string;
  name: string;
  content: string;
  ttl: number;
  // Left out for none: a change without it clears a stored priority.
  priority?: number;
}

export interface DocrootAnswer {
  message: string;
  documentRoot: string;
}

export function domainsPath(scope: DomainScope): string {
  return scope === 'admin' ? '/admin/domains' : '/domains';
}

const domainPath = (scope: DomainScope, id: string) => `${domainsPath(scope)}/${encodeURIComponent(id)}`;

export const dnsRecordsPath = (scope: DomainScope, domainId: string) => `${domainPath(scope, domainId)}/dns`;

const dnsRecordPath = (scope: DomainScope, domainId: string, recordId: string) =>
  `${dnsRecordsPath(scope, domainId)}/${encodeURIComponent(recordId)}`;

export const listDomains = (scope: DomainScope) => api<DomainEntry[]>(domainsPath(scope));

export const addDomain = (scope: DomainScope, domain: NewDomain) =>
  api<AddedDomain>(domainsPath(scope), { method: 'POST', body: domain });

export const renameDomain = (scope: DomainScope, id: string, newName: string) =>
  api<Outcome>(`${domainPath(scope, id)}/rename`, { method: 'POST', body: { newName } });

export const deleteDomain = (scope: DomainScope, id: string) => api<Outcome>(domainPath(scope, id), { method: 'DELETE' });

// An empty sub-folder serves the domain folder itself.
export const setDocrootSubdir = (scope: DomainScope, id: string, subdir: string) =>
  api<DocrootAnswer>(`${domainPath(scope, id)}/docroot`, { method: 'POST', body: { subdir } });

export const requestCertificate = (scope: DomainScope, id: string) =>
  api<Outcome>(`${domainPath(scope, id)}/ssl`, { method: 'POST' });

export const listDnsRecords = (scope: DomainScope, domainId: string) => api<DnsRecord[]>(dnsRecordsPath(scope, domainId));

export const addDnsRecord = (scope: DomainScope, domainId: string, fields: DnsRecordFields) =>
  api<DnsRecord>(dnsRecordsPath(scope, domainId), { method: 'POST', body: fields });

export const updateDnsRecord = (scope: DomainScope, domainId: string, recordId: string, fields: DnsRecordFields) =>
  api<Outcome>(dnsRecordPath(scope, domainId, recordId), { method: 'PUT', body: fields });

export const deleteDnsRecord = (scope: DomainScope, domainId: string, recordId: string) =>
  api<Outcome>(dnsRecordPath(scope, domainId, recordId), { method: 'DELETE' });

// The site's web-server file; administrators only. The text saved stays until the panel next
// writes the site's configuration (a rename, a document-root or PHP change, a certificate).
export const siteConfigPath = (id: string) => `${domainPath('admin', id)}/nginx-config`;

export const saveSiteConfig = (id: string, config: string) =>
  api<Outcome>(siteConfigPath(id), { method: 'POST', body: { config } });

// ---- PHP and WordPress ----

// The versions a site can run beside the host's own ("default"), in the order they are listed.
export const PHP_VERSIONS = ['7.4', '8.0', '8.1', '8.2', '8.3', '8.4'] as const;

export const setPhpVersion = (scope: DomainScope, id: string, version: string) =>
  api<Outcome>(`${domainPath(scope, id)}/php-version`, { method: 'POST', body: { version } });

// Every member is required. The database and user names get the account's prefix on the server.
export interface WordPressInstall {
  dbName: string;
  dbUser: string;
  dbPassword: string;
  title: string;
  adminUser: string;
  adminPassword: string;
  adminEmail: string;
}

// The request lasts as long as the download, the unpacking and WP-CLI take.
export const installWordPress = (scope: DomainScope, id: string, fields: WordPressInstall) =>
  api<Outcome>(`${domainPath(scope, id)}/wordpress`, { method: 'POST', body: fields });

export const uninstallWordPress = (scope: DomainScope, id: string) =>
  api<Outcome>(`${domainPath(scope, id)}/wordpress`, { method: 'DELETE' });

export const PHP_INI_PATH = '/admin/php-ini';

export const savePhpIni = (config: string) => api<Outcome>(PHP_INI_PATH, { method: 'POST', body: { config } });

export const PHP_VERSIONS_PATH = '/admin/php/versions';

export interface PhpVersionInfo {
  version: string;
  // "installed", "installing", "not_installed", or "failed" after an installer error.
  status: string;
  // The installer's error output; only present when there is some.
  logError?: string;
  updatedAt: string;
}

export const installPhpVersion = (version: string) =>
  api<Outcome>(`${PHP_VERSIONS_PATH}/install`, { method: 'POST', body: { version } });

// ---- MySQL databases ----

export interface DatabaseRow {
  id: string;
  name: string;
}

export interface DatabaseUserRow {
  id: string;
  username: string;
}

export interface DatabaseList {
  databases: DatabaseRow[];
  users: DatabaseUserRow[];
  // "<account>_", or "" for the administrators' whole-server view.
  prefix: string;
}

// Administrators name the account in the query ("" or "admin": the whole server); clients work
// on their own account.
export function databasesPath(admin: boolean, accountId = '', rest = ''): string {
  const base = `${admin ? '/admin' : ''}/databases${rest}`;
  return admin && accountId !== '' ? `${base}?accountId=${encodeURIComponent(accountId)}` : base;
}

export const createDatabase = (admin: boolean, accountId: string, name: string) =>
  api<DatabaseRow>(databasesPath(admin, accountId), { method: 'POST', body: { name } });

export const renameDatabase = (admin: boolean, accountId: string, id: string, newName: string) =>
  api<Outcome>(databasesPath(admin, accountId, `/${encodeURIComponent(id)}/rename`), { method: 'POST', body: { newName } });

export const deleteDatabase = (admin: boolean, accountId: string, id: string) =>
  api<Outcome>(databasesPath(admin, accountId, `/${encodeURIComponent(id)}`), { method: 'DELETE' });

export const createDatabaseUser = (admin: boolean, accountId: string, username: string, password: string) =>
  api<DatabaseUserRow>(databasesPath(admin, accountId, '/users'), { method: 'POST', body: { username, password } });

export const deleteDatabaseUser = (admin: boolean, accountId: string, id: string) =>
  api<Outcome>(databasesPath(admin, accountId, `/users/${encodeURIComponent(id)}`), { method: 'DELETE' });

export const changeDatabaseUserPassword = (admin: boolean, accountId: string, id: string, password: string) =>
  api<Outcome>(databasesPath(admin, accountId, `/users/${encodeURIComponent(id)}/change-password`), {
    method: 'POST',
    body: { password },
  });

// A one-shot address that signs the browser in to phpMyAdmin.
export const phpMyAdminSignOn = (accountId: string) =>
  api<{ url: string }>('/databases/phpmyadmin/sso', { method: 'POST', body: accountId ? { accountId } : {} });

// The host: services, security, telemetry, the root command runner, time zone and MariaDB.
export interface ServiceStatus {
  name: string;
  label: string;
  active: boolean;
}

export interface SecurityStatus {
  sshPort: number;
  selinux: string;
  csfActive: boolean;
}

export interface SystemStats {
  cpuPercent: number;
  ramPercent: number;
  diskPercent: number;
  diskTotalMB: number;
  diskUsedMB: number;
}

export interface TelemetryPoint {
  timestamp: number;
  cpuPercent: number;
  ramPercent: number;
  diskPercent: number;
}

export interface TimezoneSettings {
  timezone: string;
  strictMode: boolean;
  bufferPoolSize: string;
  maxConnections: number;
  totalRamGb: number;
}

export interface CommandResult {
  output: string;
  error: string;
}

export const listServices = () => api<ServiceStatus[]>('/admin/services');
export const controlService = (service: string, action: string) =>
  api<{ message: string }>('/admin/services/control', { method: 'POST', body: { service, action } });
export const securityStatus = () => api<SecurityStatus>('/admin/security');
export const changeSSHPort = (port: number) =>
  api<{ message: string }>('/admin/security/sshport', { method: 'POST', body: { port } });
export const setSELinux = (action: 'enforcing' | 'permissive') =>
  api<{ message: string }>(`/admin/security/selinux?action=${action}`, { method: 'POST' });
export const restartNginx = () => api<{ message: string }>('/admin/nginx/restart', { method: 'POST' });
export const flushRedis = () => api<{ message: string }>('/admin/redis/flush', { method: 'POST' });
export const systemStats = () => api<SystemStats>('/admin/telemetry/stats');
export const telemetryHistory = () => api<TelemetryPoint[]>('/admin/telemetry');
export const runRootCommand = (command: string, cwd: string) =>
  api<CommandResult>('/admin/terminal/run', { method: 'POST', body: { command, cwd } });
export const timezoneSettings = () => api<TimezoneSettings>('/admin/timezone');
export const saveTimezoneSettings = (settings: Omit<TimezoneSettings, 'totalRamGb'>) =>
  api<{ message: string }>('/admin/timezone', { method: 'POST', body: settings });

// ---- File manager and git ----

// Whose files a call works on: a client always their own account; an administrator the account
// chosen on the screen, named by `accountId` in the query of every file route.
export type FileScope = { area: 'client' } | { area: 'admin'; accountId: string };

export interface FileItem {
  name: string;
  size: number;
  isDir: boolean;
  modTime: string;
}

export interface FileContent {
  path: string;
  content: string;
}

export interface SearchHit {
  path: string;
  line: number;
  text: string;
}

export interface ReplaceOutcome {
  message: string;
  // Null when no file changed.
  affected: { path: string; occurrences: number }[] | null;
  totalReplacements: number;
}

export interface MessageAnswer {
  message: string;
}

// The address of a file route, with the query members given (empty ones left out).
export function filesPath(scope: FileScope, route: string, query: Record<string, string> = {}): string {
  const base = scope.area === 'admin' ? '/admin/files' : '/files';
  const params = new URLSearchParams();
  if (scope.area === 'admin') {
    params.set('accountId', scope.accountId);
  }
  for (const [key, value] of Object.entries(query)) {
    if (value !== '') {
      params.set(key, value);
    }
  }
  const text = params.toString();
  return `${base}${route}${text ? `?${text}` : ''}`;
}

export const listFolder = (scope: FileScope, path: string) => api<FileItem[]>(filesPath(scope, '', { path }));

export const readFile = (scope: FileScope, path: string) => api<FileContent>(filesPath(scope, '/content', { path }));

export const saveFile = (scope: FileScope, path: string, content: string) =>
  api<MessageAnswer>(filesPath(scope, '/save'), { method: 'POST', body: { path, content } });

export const createEntry = (scope: FileScope, folder: string, name: string, isDir: boolean) =>
  api<MessageAnswer>(filesPath(scope, '/create'), { method: 'POST', body: { path: folder, name, isDir } });

export const deleteEntry = (scope: FileScope, path: string) =>
  api<MessageAnswer>(filesPath(scope, '', { path }), { method: 'DELETE' });

export const renameEntry = (scope: FileScope, oldPath: string, newPath: string) =>
  api<MessageAnswer>(filesPath(scope, '/rename'), { method: 'POST', body: { oldPath, newPath } });

export const copyEntry = (scope: FileScope, sourcePath: string, destPath: string) =>
  api<MessageAnswer>(filesPath(scope, '/copy'), { method: 'POST', body: { sourcePath, destPath } });

export const unzipFile = (scope: FileScope, path: string) =>
  api<MessageAnswer>(filesPath(scope, '/unzip'), { method: 'POST', body: { path } });

// `files` are relative to `folder`; `name` is the archive to write there (.zip, .tar.gz or .tgz).
export const packEntries = (scope: FileScope, folder: string, files: string[], name: string) =>
  api<MessageAnswer>(filesPath(scope, '/zip'), { method: 'POST', body: { path: folder, files, name } });

export const searchFiles = (scope: FileScope, folder: string, query: string, byName: boolean) =>
  api<SearchHit[]>(filesPath(scope, '/search', { path: folder, query, type: byName ? 'filename' : 'content' }));

// With `files` given, only those (relative to the home) are changed; otherwise every searchable
// file under `folder`.
export const replaceInFiles = (scope: FileScope, folder: string, query: string, replacement: string, files: string[]) =>
  api<ReplaceOutcome>(filesPath(scope, '/replace'), { method: 'POST', body: { path: folder, query, replacement, files } });

// Uploads one file into a folder. fetch reports no upload progress, so this one call goes through
// XMLHttpRequest, with the same header and cookies as every other call.
export function uploadFile(scope: FileScope, folder: string, file: File, onProgress: (share: number) => void): Promise<MessageAnswer> {
  const form = new FormData();
  form.append('path', folder);
  form.append('file', file, file.name);
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', apiBase() + filesPath(scope, '/upload'));
    request.withCredentials = true;
    request.setRequestHeader('X-Requested-With', 'korvel');
    request.upload.onprogress = (event) => {
      if (event.lengthComputable && event.total > 0) {
        onProgress(Math.min(1, event.loaded / event.total));
      }
    };
    request.onerror = () => reject(new ApiError('The panel could not be reached. Check your connection and try again.', 0, null));
    request.onabort = () => reject(new ApiError('Upload cancelled', 0, null));
    request.onload = () => {
      let body: unknown = request.responseText;
      try {
        body = JSON.parse(request.responseText);
      } catch {
        // Not JSON: keep the text as it came.
      }
      if (request.status >= 200 && request.status < 300) {
        onProgress(1);
        resolve(body as MessageAnswer);
        return;
      }
      if (sessionLost('/files/upload', request.status, errorMessage(body))) {
        goTo('/login/', loginAddress({ sessionEnded: true }));
      }
      reject(new ApiError(errorMessage(body), request.status, body));
    };
    request.send(form);
  });
}

export interface GitAnswer {
  output: string;
  // The run's failure ("exit status 1"), "not_a_repo", or empty on success.
  error: string;
}

export interface GitCredentials {
  repoUrl: string;
  gitUser: string;
  // "****" when a token is stored: sent back unchanged, it keeps the stored token.
  gitToken: string;
  hasToken?: boolean;
}

export interface DeployKey {
  publicKey: string;
  help: string;
}

export type GitActionName = 'status' | 'log' | 'branches' | 'fetch' | 'pull' | 'push' | 'init' | 'clone' | 'checkout';

export interface GitActionRequest {
  action: GitActionName | 'terminal';
  path: string;
  branch?: string;
  repoUrl?: string;
  command?: string;
}

const gitPath = (area: 'admin' | 'client', route: string) => `${area === 'admin' ? '/admin' : ''}/git${route}`;

export const runGit = (area: 'admin' | 'client', accountId: string, request: GitActionRequest) =>
  api<GitAnswer>(gitPath(area, '/action'), { method: 'POST', body: { accountId, ...request } });

export const gitCredentials = (area: 'admin' | 'client', accountId: string, path: string) =>
  api<GitCredentials>(`${gitPath(area, '/credentials')}?${new URLSearchParams({ accountId, path }).toString()}`);

export const saveGitCredentials = (area: 'admin' | 'client', accountId: string, path: string, credentials: GitCredentials) =>
  api<MessageAnswer>(gitPath(area, '/credentials'), {
    method: 'POST',
    body: { accountId, path, repoUrl: credentials.repoUrl, gitUser: credentials.gitUser, gitToken: credentials.gitToken },
  });

export const deployKey = (area: 'admin' | 'client', accountId: string, path: string) =>
  api<DeployKey>(gitPath(area, '/deploy-key'), { method: 'POST', body: { accountId, path } });

// ---- Site transfer ----

export type TransferSourceType = 'whm' | 'korvel' | 'centminmod';

// What connect, the listing and the start send: the panel keeps nothing of a source, so the
// confirmed key and the credentials travel with every request.
export interface TransferSource {
  sourceType: TransferSourceType;
  hostname: string;
  port: number;
  username: string;
  password: string;
  apiToken: string;
  sshPort: number;
  sshUser: string;
  sshPass: string;
  sshHostKey: string;
  insecureTls: boolean;
}

export interface TransferConnected {
  message: string;
  hostname: string;
  sshHostKey: string;
}

export interface RemoteAccount {
  username: string;
  domain: string;
  plan: string;
  diskUsed: string;
  diskLimit: string;
  email: string;
  ip: string;
  startDate: string;
  suspended: boolean;
}

export interface RemoteListing {
  accounts?: RemoteAccount[];
  domains?: string[];
  databases?: string[];
}

export interface TransferAccountInput {
  username: string;
  domain: string;
  database: string;
}

export interface TransferStart extends TransferSource {
  accounts: TransferAccountInput[];
  targetType: 'new' | 'existing';
  targetAccount: string;
  targetPassword: string;
}

export interface TransferAccountState {
  username: string;
  domain: string;
  status: string;
  message?: string;
}

export interface TransferJob {
  id: string;
  status: string;
  sourceType: string;
  sourceHost: string;
  startedAt: string;
  completedAt?: string;
  accounts: TransferAccountState[];
  error?: string;
}

export const connectTransferSource = (source: TransferSource) =>
  api<TransferConnected>('/admin/transfer/connect', { method: 'POST', body: source });

export const listTransferAccounts = (source: TransferSource) =>
  api<RemoteListing>('/admin/transfer/accounts', { method: 'POST', body: source });

export const startTransfer = (request: TransferStart) =>
  api<{ message: string; jobId: string }>('/admin/transfer/start', { method: 'POST', body: request });

export const transferStatus = (jobId: string) =>
  api<TransferJob>(`/admin/transfer/status?${new URLSearchParams({ jobId }).toString()}`);
// ---- Remote backups: destinations, jobs, run logs and archives ----

export interface BackupDestination {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  // Sent when saving; answers always carry it empty.
  password: string;
  remotePath: string;
  hostKey: string;
  kind: 'sftp' | 'local';
  auth: 'password' | 'key';
  createdAt?: string;
}

export interface ConnectionTest {
  id?: string;
  host?: string;
  port?: number;
  username?: string;
  password?: string;
  remotePath?: string;
  kind?: string;
  auth?: string;
}

// A test answers {message, hostKey}; a failed SFTP test answers 400 with {error, hostKey}.
export interface ConnectionTestAnswer {
  message: string;
  hostKey?: string;
}

export interface BackupJob {
  id: string;
  name: string;
  accountId: string;
  destinationId: string;
  destinationName?: string;
  directory: string;
  schedule: string;
  dbInclude: number;
  retentionCount: number;
  nextRun?: string | null;
  createdAt?: string;
}

export interface BackupLog {
  id: string;
  jobId: string;
  jobName: string;
  timestamp: string | null;
  status: 'running' | 'success' | 'failed' | string;
  sizeBytes: number;
  logMessage: string;
}

export interface RemoteArchive {
  fileName: string;
  username: string;
  jobName: string;
  timestamp: string;
  size: number;
  encrypted: boolean;
  accountExists?: boolean;
}

export const BACKUP_DESTINATIONS_PATH = '/admin/backups/destinations';
export const BACKUP_JOBS_PATH = '/admin/backups/jobs';
export const BACKUP_LOGS_PATH = '/admin/backups/logs';

export const saveBackupDestination = (destination: BackupDestination) =>
  api<BackupDestination>(BACKUP_DESTINATIONS_PATH, { method: 'POST', body: destination });

export const deleteBackupDestination = (id: string) =>
  api<MessageAnswer>(`${BACKUP_DESTINATIONS_PATH}/${encodeURIComponent(id)}`, { method: 'DELETE' });

export const testBackupDestination = (request: ConnectionTest) =>
  api<ConnectionTestAnswer>(`${BACKUP_DESTINATIONS_PATH}/test`, { method: 'POST', body: request });

export const createBackupJob = (job: Omit<BackupJob, 'id'>) => api<BackupJob>(BACKUP_JOBS_PATH, { method: 'POST', body: job });

export const updateBackupJob = (id: string, job: Omit<BackupJob, 'id'>) =>
  api<BackupJob>(`${BACKUP_JOBS_PATH}/${encodeURIComponent(id)}`, { method: 'PUT', body: job });

export const deleteBackupJob = (id: string) => api<MessageAnswer>(`${BACKUP_JOBS_PATH}/${encodeURIComponent(id)}`, { method: 'DELETE' });

export const runBackupJob = (id: string) =>
  api<MessageAnswer>(`${BACKUP_JOBS_PATH}/${encodeURIComponent(id)}/run`, { method: 'POST' });

export const remoteArchivesPath = (destinationId: string) =>
  `/admin/backups/remote-files?${new URLSearchParams({ accountId: 'all', destinationId }).toString()}`;

// Removes one archive with its metadata, or a whole run folder.
export const deleteRemoteArchive = (path: string, destinationId: string) =>
  api<MessageAnswer>('/admin/backups/remote-files', { method: 'DELETE', body: { path, destinationId } });

// --- Restores from backup archives ---

export interface RestorationLog {
  id: string;
  timestamp: string;
  restoreType: string;
  target: string;
  status: 'running' | 'success' | 'failed' | string;
  currentStep: string;
  logOutput: string;
}

export interface RestoreRequest {
  destinationId: string;
  username: string;
  fileName: string;
  fullRestore: boolean;
  selectedDomains: string[];
  selectedDatabases: string[];
  selectedDbUsers: string[];
  restoreDns: boolean;
  restoreCron: boolean;
}

export interface RestoreStarted {
  message: string;
  id: string;
}

// The account metadata of an archive as the panel shows it (secrets removed). Lists are null
// when empty.
export interface BackupMetadata {
  account?: { username?: string; email?: string; domain?: string } | null;
  domains?: { name?: string; document_root?: string | null }[] | null;
  databases?: { name?: string }[] | null;
  dbUsers?: { username?: string }[] | null;
  dnsRecords?: unknown[] | null;
  cronJobs?: string;
}

export const backupMetadataPath = (file: string, destinationId: string) =>
  `/admin/backups/metadata?${new URLSearchParams({ file, destinationId }).toString()}`;

export const restorationLog = (id: string) =>
  api<RestorationLog>(`/admin/backups/restoration-logs?${new URLSearchParams({ id }).toString()}`);

export const startRestore = (request: RestoreRequest) =>
  api<RestoreStarted>('/admin/backups/restore', { method: 'POST', body: request });

export const startRestoreAll = (destinationId: string, date: string, time: string) =>
  api<RestoreStarted>('/admin/backups/restore-all', { method: 'POST', body: { destinationId, date, time } });

// --- Snapshots: listings, browsing, keys, runs and schedules ---

export interface SnapshotRow {
  id: string;
  kind: 'server' | 'account' | string;
  username?: string;
  createdAt: string;
  status: string;
  files: number;
  bytes: number;
  newBytes: number;
  databases: number;
  problems?: string;
}

export interface SnapshotListing {
  serverId: string;
  accounts: { username: string; accountId: string; snapshots: SnapshotRow[] }[];
  server: SnapshotRow[];
}

export interface SnapshotItem {
  name: string;
  path: string;
  type: 'f' | 'd' | 'l' | string;
  size: number;
  mtime: number;
  link?: string;
}

export interface SnapshotBrowse {
  snapshot: { id: string; createdAt: string; status: string; problems: string[] | null; hostname: string };
  path: string;
  items: SnapshotItem[];
  databases: { name: string; size: number }[];
  dbUsers: string[] | null;
  domains: string[] | null;
  cron: string;
  hasCron: boolean;
}

export interface SnapshotRun {
  id: string;
  scheduleId: string;
  scheduleName: string;
  destinationId: string;
  trigger: string;
  target: string;
  startedAt: string | null;
  finishedAt: string | null;
  status: 'running' | 'success' | 'warning' | 'failed' | string;
  message: string;
  newBytes: number;
}

export interface SnapshotSchedule {
  id: string;
  name: string;
  destinationId: string;
  accountIds: string[];
  schedule: string;
  includeServer: boolean;
  keepLast: number;
  keepDaily: number;
  keepWeekly: number;
  keepMonthly: number;
  enabled: boolean;
  lastRun?: string | null;
  lastStatus?: string;
}

export interface SnapshotCleanup {
  snapshots: number;
  blobsKept: number;
  blobsRemoved: number;
  bytesFreed: number;
  missing: number;
}

export interface SnapshotRestoreRequest {
  destinationId: string;
  username: string;
  snapshotId: string;
  full: boolean;
  paths: string[];
  toFolder: boolean;
  databases: string[];
  dbUsers: string[];
  cron: boolean;
  dns: boolean;
}

export const SNAPSHOT_RUNS_PATH = '/admin/snapshots/runs';
export const SNAPSHOT_SCHEDULES_PATH = '/admin/snapshots/schedules';
export const SNAPSHOT_SSH_KEY_PATH = '/admin/snapshots/ssh-key';

export const snapshotListPath = (destinationId: string, refresh = false) =>
  `/admin/snapshots?${new URLSearchParams(refresh ? { destinationId, refresh: '1' } : { destinationId }).toString()}`;
export const listSnapshots = (destinationId: string, refresh = false) => api<SnapshotListing>(snapshotListPath(destinationId, refresh));

export const snapshotBrowsePath = (username: string, destinationId: string, snapshotId: string, path: string) =>
  `/admin/snapshots/browse?${new URLSearchParams({ username, destinationId, snapshotId, path }).toString()}`;
// A link the browser follows to save one file (the session cookie goes with it).
export const snapshotDownloadAddress = (username: string, destinationId: string, snapshotId: string, path: string) =>
  `/api/admin/snapshots/download?${new URLSearchParams({ username, destinationId, snapshotId, path }).toString()}`;

export const recoveryKey = () => api<{ recoveryKey: string; serverId: string }>('/admin/snapshots/recovery-key');

export const startSnapshotRun = (request: { destinationId: string; accountIds: string[]; all: boolean; includeServer: boolean }) =>
  api<{ message: string; runId: string }>('/admin/snapshots/run', { method: 'POST', body: request });

export const startSnapshotRestore = (request: SnapshotRestoreRequest) =>
  api<RestoreStarted>('/admin/snapshots/restore', { method: 'POST', body: request });

export const deleteSnapshot = (destinationId: string, kind: string, username: string, snapshotId: string) =>
  api<MessageAnswer>('/admin/snapshots/delete', { method: 'POST', body: { destinationId, kind, username, snapshotId } });

export const cleanupSnapshots = (destinationId: string) =>
  api<SnapshotCleanup>('/admin/snapshots/cleanup', { method: 'POST', body: { destinationId } });

export const saveSnapshotSchedule = (schedule: Omit<SnapshotSchedule, 'id'> & { id?: string }) =>
  schedule.id
    ? api<SnapshotSchedule>(`${SNAPSHOT_SCHEDULES_PATH}/${encodeURIComponent(schedule.id)}`, { method: 'PUT', body: schedule })
    : api<SnapshotSchedule>(SNAPSHOT_SCHEDULES_PATH, { method: 'POST', body: schedule });

export const deleteSnapshotSchedule = (id: string) =>
  api<MessageAnswer>(`${SNAPSHOT_SCHEDULES_PATH}/${encodeURIComponent(id)}`, { method: 'DELETE' });

export const runSnapshotSchedule = (id: string) =>
  api<{ message: string; runId: string }>(`${SNAPSHOT_SCHEDULES_PATH}/${encodeURIComponent(id)}/run`, { method: 'POST' });

// --- The client's own snapshots (backups) ---

export interface MyBackupDestination {
  destinationId: string;
  destinationName: string;
  snapshots: SnapshotRow[];
}

// The state of a client's restore; its account is always the client's own.
export interface MyRestoreStatus {
  status: 'running' | 'success' | 'failed' | string;
  currentStep: string;
  logOutput: string;
}

export const MY_BACKUPS_PATH = '/my-backups';

export const myBackupBrowsePath = (destinationId: string, snapshotId: string, path: string) =>
  `/my-backups/browse?${new URLSearchParams({ destinationId, snapshotId, path }).toString()}`;
// A link the browser follows to save one file (the session cookie goes with it).
export const myBackupDownloadAddress = (destinationId: string, snapshotId: string, path: string) =>
  `/api/my-backups/download?${new URLSearchParams({ destinationId, snapshotId, path }).toString()}`;

// The account, a whole-account restore and the DNS records are not the client's to choose.
export const startMyBackupRestore = (request: Omit<SnapshotRestoreRequest, 'username' | 'full' | 'dns'>) =>
  api<RestoreStarted>('/my-backups/restore', { method: 'POST', body: request });

export const myRestoreStatus = (id: string) =>
  api<MyRestoreStatus>(`/my-backups/restore-status?${new URLSearchParams({ id }).toString()}`);
