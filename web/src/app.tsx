// Draws the screen the route table (routes.tsx) gives for the page address, inside the panel
// frame where it belongs; menu entries without a screen show the "not available yet" panel.
import { PanelLayout } from './layout';
import { menuPage, type Area } from './menu';
import { currentPath, usePath } from './router';
import { routes, type Route } from './routes';
import { NotFoundScreen } from './screens/notfound';
import { NotAvailableScreen } from './screens/placeholder';
import { RootScreen } from './screens/root';
import { DialogHost } from './ui/dialogs';

interface Match {
  route: Route;
  params: Record<string, string>;
}

function matchRoute(path: string): Match | null {
  const segments = path.split('/');
  for (const route of routes) {
    const pattern = route.path.split('/');
    if (pattern.length !== segments.length) {
      continue;
    }
    const params: Record<string, string> = {};
    const fits = pattern.every((part, index) => {
      if (part.startsWith(':')) {
        if (segments[index] === '') {
          return false;
        }
        params[part.slice(1)] = decodeURIComponent(segments[index]);
        return true;
      }
      return part === segments[index];
    });
    if (fits) {
      return { route, params };
    }
  }
  return null;
}

// The server answers an address it has no page folder for with the root page, which only routes
// the visitor by role. The same holds here for the address the document was loaded at; an unknown
// address reached by navigating inside the interface shows the not-found page instead.
const loadedAt = currentPath();

function Screen({ path }: { path: string }) {
  const match = matchRoute(path);
  if (match?.route.frame === 'standalone' && match.route.screen) {
    const Standalone = match.route.screen;
    return <Standalone params={match.params} />;
  }
  const entry = menuPage(path);
  const title = entry?.title ?? match?.route.title;
  if (!title) {
    return path === loadedAt ? <RootScreen /> : <NotFoundScreen />;
  }
  const area: Area = entry?.area ?? (path.startsWith('/admin/') ? 'admin' : 'client');
  const Panel = match?.route.screen;
  return (
    <PanelLayout area={area} path={path} title={title}>
      {Panel ? <Panel params={match?.params ?? {}} /> : <NotAvailableScreen title={title} />}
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
