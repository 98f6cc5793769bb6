import { Card, PageHeader } from '../ui/components';
import './placeholder.css';

// Menu entries whose screens arrive in a later version show where they will be.
export function NotAvailableScreen({ title }: { title: string }) {
  return (
    <>
      <PageHeader title={title} />
      <Card>
        <div class="placeholder">
          <p class="placeholder-title">Not available yet</p>
          <p class="muted">This screen is part of Korvel but is not in this version of the panel yet.</p>
        </div>
      </Card>
    </>
  );
}
