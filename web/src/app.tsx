// Which screen each page address shows.
import type { ComponentChildren } from 'preact';
import { PanelLayout, menus, type Area } from './layout';
import nav from './nav.json';
import { currentPath, usePath } from './router';
import { AuditScreen } from './screens/audit';
import { AdminDashboard, ClientDashboard } from './screens/dashboards';
import { LoginScreen } from './screens/login';
import { NotFoundScreen } from './screens/notfound';
import { ChangePasswordScreen } from './screens/password';
import { NotAvailableScreen } from './screens/placeholder';
import { RootScreen } from './screens/root';
import { SettingsScreen } from './screens/settings';
import { TwoFactorScreen } from './screens/twofactor';
import { DialogHost } from './ui/dialogs';

// Screens built so far; every other menu entry shows the "not available yet" panel.
const screens: Record<string, () => ComponentChildren> = {
  '/admin/': () => <AdminDashboard />,
  '/admin/password/': () => <ChangePasswordScreen />,
  '/admin/audit/': () => <AuditScreen />,
  '/admin/settings/': () => <SettingsScreen />,
  '/client/': () => <ClientDashboard />,
  '/client/password/': () => <ChangePasswordScreen />,
};

interface PanelPage {
  area: Area;
  title: string;
}

function panelPage(path: string): PanelPage | null {
  for (const area of ['admin', 'client'] as const) {
    for (const section of menus[area]) {
      const item = section.items.find((entry) => entry.path === path);
      if (item) {
        return { area, title: item.label };
      }
    }
  }
  const hidden = nav.hidden.find((entry) => entry.path === path);
  if (hidden) {
    return { area: hidden.path.startsWith('/admin/') ? 'admin' : 'client', title: hidden.label };
  }
  // One domain's DNS zone: /client/domains/<id>/dns/ works for every id, since the server answers
  // unknown page addresses with the root page and this bundle.
  if (/^\/client\/domains\/[^/]+\/dns\/$/.test(path)) {
    return { area: 'client', title: 'DNS zone' };
  }
  return null;
}

// The server answers an address it has no page folder for with the root page, which only routes
// the visitor by role. The same holds here for the address the document was loaded at; an unknown
// address reached by navigating inside the interface shows the not-found page instead.
const loadedAt = currentPath();

function Screen({ path }: { path: string }) {
  switch (path) {
    case '/':
      return <RootScreen />;
    case '/login/':
      return <LoginScreen />;
    case '/two-factor/':
      return <TwoFactorScreen />;
    case '/not-found/':
      return <NotFoundScreen />;
    default:
      break;
  }
  const page = panelPage(path);
  if (!page) {
    return path === loadedAt ? <RootScreen /> : <NotFoundScreen />;
  }
  const render = screens[path];
  return (
    <PanelLayout area={page.area} path={path} title={page.title}>
      {render ? render() : <NotAvailableScreen title={page.title} />}
    </PanelLayout>
  );
}

export function App() {
  const path = usePath();
  return (
    <>
      <Screen path={path} />
      <DialogHost />
    </>
  );
}
