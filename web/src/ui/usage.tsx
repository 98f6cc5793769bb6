// Measured use against a limit, as text and as a bar. A limit of 0 or less is no limit.
import './usage.css';

export function formatMB(megabytes: number | undefined): string {
  const value = Number.isFinite(megabytes) ? Number(megabytes) : 0;
  if (Math.abs(value) < 1024) {
    return `${value} MB`;
  }
  const gigabytes = value / 1024;
  if (Math.abs(gigabytes) < 1024) {
    return `${gigabytes.toFixed(gigabytes < 10 ? 1 : 0)} GB`;
  }
  const terabytes = gigabytes / 1024;
  return `${terabytes.toFixed(terabytes < 10 ? 1 : 0)} TB`;
}

export function hasLimit(limit: number | undefined): boolean {
  return Number.isFinite(limit) && Number(limit) > 0;
}

export function usageShare(used: number | undefined, limit: number | undefined): number {
  if (!hasLimit(limit)) {
    return 0;
  }
  const share = Math.round(((Number(used) || 0) / Number(limit)) * 100);
  return Math.max(0, Math.min(100, share));
}

export function usageText(used: number | undefined, limit: number | undefined): string {
  return hasLimit(limit) ? `${formatMB(used)} of ${formatMB(limit)}` : `${formatMB(used)} (unlimited)`;
}

interface UsageBarProps {
  label: string;
  used: number | undefined;
  limit: number | undefined;
  // The table shows the label in its column header; the dashboard shows it above the bar.
  showLabel?: boolean;
}

export function UsageBar({ label, used, limit, showLabel = true }: UsageBarProps) {
  const share = usageShare(used, limit);
  const text = usageText(used, limit);
  return (
    <div class="usage">
      <div class="usage-head">
        {showLabel && <span>{label}</span>}
        <span class="usage-figures">{text}</span>
      </div>
      {hasLimit(limit) && (
        <div
          class="meter"
          role="meter"
          aria-label={label}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={share}
          aria-valuetext={`${share}% (${text})`}
        >
          <span class={`meter-fill${share >= 90 ? ' is-high' : ''}`} style={{ width: `${share}%` }} />
        </div>
      )}
    </div>
  );
}
