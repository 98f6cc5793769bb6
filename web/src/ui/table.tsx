// A table that stays readable with hundreds of rows: a search box, a sticky header and pages.
// A table wider than its box scrolls inside the box with the actions column held at its right
// edge. On a narrow screen each row becomes a card of "label: value" lines (table.css), labelled
// from the column headers through data-label.
import type { ComponentChildren } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { EmptyState } from './components';
import { Loaded, type Loader } from './load';
import './table.css';

export interface Column<Row> {
  key: string;
  header: string;
  render: (row: Row) => ComponentChildren;
  // Text the search box matches; leave out for columns that should not be searched.
  text?: (row: Row) => string;
  className?: string;
}

// The column keyed 'actions' holds a row's buttons: it stays in view at the right edge of the
// table's box however wide the other columns make the table (table.css).
function columnClass<Row>(column: Column<Row>): string | undefined {
  const classes = new Set(column.className?.split(' ').filter(Boolean));
  if (column.key === 'actions') {
    classes.add('col-actions');
  }
  return classes.size > 0 ? [...classes].join(' ') : undefined;
}

interface DataTableProps<Row> {
  caption: string;
  rows: Row[];
  columns: Column<Row>[];
  rowKey: (row: Row) => string;
  pageSize?: number;
  emptyTitle: string;
  emptyText?: string;
  searchLabel?: string;
}

export function DataTable<Row>({
  caption,
  rows,
  columns,
  rowKey,
  pageSize = 50,
  emptyTitle,
  emptyText,
  searchLabel = 'Search',
}: DataTableProps<Row>) {
  const [query, setQuery] = useState('');
  const [page, setPage] = useState(0);

  const filtered = useMemo(() => {
    const needle = query.trim().toLowerCase();
    if (needle === '') {
      return rows;
    }
    return rows.filter((row) =>
      columns.some((column) => column.text && column.text(row).toLowerCase().includes(needle)),
    );
  }, [rows, columns, query]);

  const pageCount = Math.max(1, Math.ceil(filtered.length / pageSize));
  const shownPage = Math.min(page, pageCount - 1);
  const start = shownPage * pageSize;
  const visible = filtered.slice(start, start + pageSize);

  if (rows.length === 0) {
    return <EmptyState title={emptyTitle}>{emptyText}</EmptyState>;
  }

  return (
    <div class="data-table">
      <div class="table-toolbar">
        <label class="search">
          <span class="visually-hidden">{searchLabel}</span>
          <input
            class="input"
            type="search"
            placeholder={`${searchLabel}…`}
            value={query}
            onInput={(event) => {
              setQuery((event.target as HTMLInputElement).value);
              setPage(0);
            }}
          />
        </label>
        <span class="table-count" aria-live="polite">
          {filtered.length === rows.length
            ? `${rows.length} ${rows.length === 1 ? 'entry' : 'entries'}`
            : `${filtered.length} of ${rows.length} entries`}
        </span>
      </div>
      {filtered.length === 0 ? (
        <EmptyState title="Nothing matches your search">Try another word or clear the search box.</EmptyState>
      ) : (
        <div class="table-scroll" tabIndex={0} role="region" aria-label={caption}>
          <table>
            <caption class="visually-hidden">{caption}</caption>
            <thead>
              <tr>
                {columns.map((column) => (
                  <th scope="col" key={column.key} class={columnClass(column)}>
                    {column.header}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {visible.map((row) => (
                <tr key={rowKey(row)}>
                  {columns.map((column) => (
                    <td key={column.key} class={columnClass(column)} data-label={column.header}>
                      {column.render(row)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {pageCount > 1 && (
        <nav class="pagination" aria-label={`${caption} pages`}>
          <button type="button" class="btn btn-secondary btn-small" disabled={shownPage === 0} onClick={() => setPage(shownPage - 1)}>
            Previous
          </button>
          <span>
            Page {shownPage + 1} of {pageCount}
          </span>
          <button
            type="button"
            class="btn btn-secondary btn-small"
            disabled={shownPage >= pageCount - 1}
            onClick={() => setPage(shownPage + 1)}
          >
            Next
          </button>
        </nav>
      )}
    </div>
  );
}

// A list read from the API shown as a table: loading, the load's error, or the rows.
export function LoadedTable<Row>({ loader, loadingLabel, failedTitle, ...table }: Omit<DataTableProps<Row>, 'rows'> & { loader: Loader<Row[]>; loadingLabel: string; failedTitle: string }) {
  return (
    <Loaded loader={loader} loadingLabel={loadingLabel} failedTitle={failedTitle}>
      {(rows) => <DataTable rows={rows} {...table} />}
    </Loaded>
  );
}
