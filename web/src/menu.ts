// The menus of the two panel areas, read from nav.json, and the questions asked of them.
import nav from './nav.json';

export type Area = 'admin' | 'client';

export interface NavItem {
  path: string;
  label: string;
}

export interface NavSection {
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

// The area and title of a page named in nav.json: a menu entry or a page reached from one.
export function menuPage(path: string): { area: Area; title: string } | null {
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
  return null;
}
