// Every screen of the interface, one line each: a new screen is one more line here (and, for a
// menu entry, its line in nav.json, which stays the menu's source and names the page). A path
// segment written ":name" matches any one segment and reaches the screen as params.name.
import type { ComponentType } from 'preact';
import { AccountsScreen } from './screens/accounts';
import { AuditScreen } from './screens/audit';
import { BackupRestoreScreen } from './screens/backup-restore';
import { BackupsScreen } from './screens/backups';
import { AdminCronScreen, ClientCronScreen } from './screens/cron';
import { AdminDashboard, ClientDashboard } from './screens/dashboards';
import { AdminDnsScreen, ClientDnsScreen, DomainDnsScreen } from './screens/dns';
import { DomainsScreen, MyDomainsScreen } from './screens/domains';
import { DatabasesScreen } from './screens/databases';
import { FileEditorScreen } from './screens/file-editor';
import { FilesScreen } from './screens/files';
import { LoginScreen } from './screens/login';
import { MyBackupsScreen } from './screens/my-backups';
import { NotFoundScreen } from './screens/notfound';
import { PackagesScreen } from './screens/packages';
import { PhpIniScreen, PhpVersionsScreen } from './screens/php';
import { ChangePasswordScreen } from './screens/password';
import { RootScreen } from './screens/root';
import { ServerScreen } from './screens/server';
import { SettingsScreen } from './screens/settings';
import { SnapshotsScreen } from './screens/snapshots';
import { SslScreen } from './screens/ssl';
import { TerminalScreen } from './screens/terminal';
import { TransferScreen } from './screens/transfer';
import { TwoFactorScreen } from './screens/twofactor';

export interface ScreenProps {
  params: Record<string, string>;
}

export interface Route {
  path: string;
  // Panel screens are drawn inside the administrator or client frame, standalone ones alone.
  frame: 'panel' | 'standalone';
  // Left out for a page that exists but whose screen is not built yet ("not available yet").
  screen?: ComponentType<ScreenProps>;
  // For panel pages that are not in the menu; menu pages take their title from nav.json.
  title?: string;
}

function panel(path: string, screen?: ComponentType<ScreenProps>, title?: string): Route {
  return { path, frame: 'panel', screen, title };
}

function standalone(path: string, screen: ComponentType<ScreenProps>): Route {
  return { path, frame: 'standalone', screen };
}

export const routes: Route[] = [
  standalone('/', RootScreen),
  standalone('/login/', LoginScreen),
  standalone('/two-factor/', TwoFactorScreen),
  standalone('/not-found/', NotFoundScreen),
  panel('/admin/', AdminDashboard),
  panel('/admin/accounts/', AccountsScreen),
  panel('/admin/packages/', PackagesScreen),
  panel('/admin/cron/', AdminCronScreen),
  panel('/admin/domains/', DomainsScreen),
  panel('/admin/dns/', AdminDnsScreen),
  panel('/admin/ssl/', SslScreen),
  panel('/admin/databases/', DatabasesScreen),
  panel('/admin/files/', FilesScreen),
  panel('/admin/files/edit/', FileEditorScreen),
  panel('/admin/password/', ChangePasswordScreen),
  panel('/admin/audit/', AuditScreen),
  panel('/admin/settings/', SettingsScreen),
  panel('/admin/server/', ServerScreen),
  panel('/admin/terminal/', TerminalScreen),
  panel('/admin/transfer/', TransferScreen),
  panel('/admin/backups/', BackupsScreen),
  panel('/admin/backups/restore/', BackupRestoreScreen, 'Restore from backup'),
  panel('/admin/snapshots/', SnapshotsScreen),
  panel('/admin/php/', PhpVersionsScreen),
  panel('/admin/php-ini/', PhpIniScreen),
  panel('/client/', ClientDashboard),
  panel('/client/cron/', ClientCronScreen),
  panel('/client/password/', ChangePasswordScreen),
  panel('/client/domains/', MyDomainsScreen),
  panel('/client/domains/:id/dns/', DomainDnsScreen, 'DNS zone'),
  panel('/client/dns/', ClientDnsScreen),
  panel('/client/databases/', DatabasesScreen),
  panel('/client/files/', FilesScreen),
  panel('/client/files/edit/', FileEditorScreen),
  panel('/client/backups/', MyBackupsScreen),
];
