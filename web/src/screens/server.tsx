// Server status: the managed services with their controls, the security settings, the current
// resource figures with the last day's history as a chart, nginx restart and Redis flush.
import { useEffect, useState } from 'preact/hooks';
import {
  changeSSHPort,
  controlService,
  describeError,
  flushRedis,
  listServices,
  restartNginx,
  securityStatus,
  setSELinux,
  systemStats,
  telemetryHistory,
  type SecurityStatus,
  type ServiceStatus,
  type SystemStats,
  type TelemetryPoint,
} from '../api';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Badge, Card, LoadingBlock, Notice, PageHeader } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Form, FormActions, TextField } from '../ui/forms';
import { formatMB } from '../ui/usage';
import './server.css';

type Flash = { tone: 'success' | 'error'; text: string };

// A card's changes, each under its button's key; the last one's message stays shown until the
// next one has its own.
function useCardAction() {
  const action = useAction<Flash>({ keepsMessage: true });
  const say = (tone: Flash['tone'], text: string) => action.setMessage({ tone, text });
  const failed = (failure: unknown): Flash => ({ tone: 'error', text: describeError(failure) });
  return { ...action, flash: action.message, say, failed };
}

function ServicesCard() {
  const [services, setServices] = useState<ServiceStatus[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const { flash, say, failed, run, isRunning } = useCardAction();

  const load = () =>
    listServices()
      .then((list) => {
        setServices(list);
        setLoadError('');
      })
      .catch((failure) => setLoadError(describeError(failure)));
  useEffect(() => {
    void load();
  }, []);

  const act = async (service: ServiceStatus, action: string) => {
    if (action === 'stop') {
      const sure = await confirmAction({
        title: `Stop ${service.label}?`,
        message: 'Sites that depend on it stop working until it is started again.',
        confirmLabel: 'Stop it',
        danger: true,
      });
      if (!sure) {
        return;
      }
    }
    await run(
      async () => {
        say('success', (await controlService(service.name, action)).message);
        await load();
      },
      { key: `${service.name}:${action}`, failed },
    );
  };

  return (
    <Card title="Services" id="services">
      {flash && <Notice tone={flash.tone}>{flash.text}</Notice>}
      {loadError && <Notice tone="error">{loadError}</Notice>}
      {services === null && !loadError && <LoadingBlock />}
      {services && (
        <table class="server-services" aria-label="Services">
          <thead>
            <tr>
              <th scope="col">Service</th>
              <th scope="col">State</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            {services.map((service) => (
              <tr key={service.name}>
                <td>{service.label}</td>
                <td>{service.active ? <Badge tone="success">Running</Badge> : <Badge tone="danger">Stopped</Badge>}</td>
                <td class="server-actions">
                  {['start', 'stop', 'restart', 'reload'].map((action) => (
                    <Button
                      key={action}
                      variant={action === 'stop' ? 'danger' : 'secondary'}
                      busy={isRunning(`${service.name}:${action}`)}
                      aria-label={`${action[0].toUpperCase()}${action.slice(1)} ${service.label}`}
                      onClick={() => void act(service, action)}
                    >
                      {action[0].toUpperCase() + action.slice(1)}
                    </Button>
                  ))}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

function SecurityCard() {
  const [status, setStatus] = useState<SecurityStatus | null>(null);
  const [loadError, setLoadError] = useState('');
  const [port, setPort] = useState('');
  const { flash, say, failed, run, isRunning } = useCardAction();

  const load = () =>
    securityStatus()
      .then((answer) => {
        setStatus(answer);
        setPort(String(answer.sshPort));
        setLoadError('');
      })
      .catch((failure) => setLoadError(describeError(failure)));
  useEffect(() => {
    void load();
  }, []);

  const savePort = async () => {
    const wanted = Number(port);
    if (!Number.isInteger(wanted) || wanted < 1 || wanted > 65535) {
      say('error', 'Enter a port from 1 to 65535.');
      return;
    }
    const sure = await confirmAction({
      title: `Move SSH to port ${wanted}?`,
      message: 'Open the new port in the firewall first, or SSH logins will be cut off.',
      confirmLabel: 'Change port',
      danger: true,
    });
    if (!sure) {
      return;
    }
    await run(
      async () => {
        say('success', (await changeSSHPort(wanted)).message);
        await load();
      },
      { key: 'port', failed },
    );
  };

  const selinux = (mode: 'enforcing' | 'permissive') =>
    run(
      async () => {
        say('success', (await setSELinux(mode)).message);
        await load();
      },
      { key: mode, failed },
    );

  return (
    <Card title="Security" id="security">
      {flash && <Notice tone={flash.tone}>{flash.text}</Notice>}
      {loadError && <Notice tone="error">{loadError}</Notice>}
      {status === null && !loadError && <LoadingBlock />}
      {status && (
        <>
          <dl class="server-facts" aria-label="Security status">
            <dt>SSH port</dt>
            <dd>{status.sshPort}</dd>
            <dt>SELinux</dt>
            <dd>{status.selinux}</dd>
            <dt>CSF firewall</dt>
            <dd>{status.csfActive ? 'Present' : 'Not present'}</dd>
          </dl>
          <Form onSubmit={savePort}>
            <TextField id="ssh-port" label="SSH port" type="number" value={port} onValue={setPort} min={1} max={65535} />
            <FormActions submit="Change SSH port" busy={isRunning('port')} />
          </Form>
          <div class="form-actions">
            <Button variant="secondary" busy={isRunning('enforcing')} onClick={() => void selinux('enforcing')}>
              SELinux enforcing
            </Button>
            <Button variant="secondary" busy={isRunning('permissive')} onClick={() => void selinux('permissive')}>
              SELinux permissive
            </Button>
          </div>
        </>
      )}
    </Card>
  );
}

const CHART_WIDTH = 640;
const CHART_HEIGHT = 200;
const SERIES: { key: 'cpuPercent' | 'ramPercent' | 'diskPercent'; label: string; className: string }[] = [
  { key: 'cpuPercent', label: 'CPU', className: 'series-cpu' },
  { key: 'ramPercent', label: 'Memory', className: 'series-ram' },
  { key: 'diskPercent', label: 'Disk', className: 'series-disk' },
];

// The last day as three lines over a 0–100 % scale, time along the bottom.
export function TelemetryChart({ points }: { points: TelemetryPoint[] }) {
  if (points.length === 0) {
    return <p class="muted">No samples yet: one is taken every two minutes.</p>;
  }
  const first = points[0].timestamp;
  const span = Math.max(points[points.length - 1].timestamp - first, 1);
  const x = (t: number) => ((t - first) / span) * CHART_WIDTH;
  const y = (v: number) => CHART_HEIGHT - (Math.min(Math.max(v, 0), 100) / 100) * CHART_HEIGHT;
  const latest = points[points.length - 1];
  const summary = SERIES.map((s) => `${s.label} ${latest[s.key].toFixed(1)} %`).join(', ');
  return (
    <figure class="telemetry-figure">
      <svg
        class="telemetry-chart"
        role="img"
        aria-label={`Resource use over the last day; latest: ${summary}`}
        viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
        preserveAspectRatio="none"
      >
        {[25, 50, 75].map((level) => (
          <line key={level} class="telemetry-grid" x1={0} x2={CHART_WIDTH} y1={y(level)} y2={y(level)} />
        ))}
        {SERIES.map((s) => (
          <polyline
            key={s.key}
            class={`telemetry-line ${s.className}`}
            points={points.map((p) => `${x(p.timestamp).toFixed(1)},${y(p[s.key]).toFixed(1)}`).join(' ')}
          />
        ))}
      </svg>
      <figcaption class="telemetry-legend">
        {SERIES.map((s) => (
          <span key={s.key} class={`legend-item ${s.className}`}>
            {s.label}
          </span>
        ))}
        <span class="muted">
          {new Date(first * 1000).toLocaleString()} – {new Date(latest.timestamp * 1000).toLocaleString()}
        </span>
      </figcaption>
    </figure>
  );
}

function TelemetryCard() {
  const [stats, setStats] = useState<SystemStats | null>(null);
  const [history, setHistory] = useState<TelemetryPoint[] | null>(null);
  const [loadError, setLoadError] = useState('');

  useEffect(() => {
    const load = () =>
      Promise.all([systemStats(), telemetryHistory()])
        .then(([now, past]) => {
          setStats(now);
          setHistory(past);
          setLoadError('');
        })
        .catch((failure) => setLoadError(describeError(failure)));
    void load();
    const timer = window.setInterval(() => void load(), 30000);
    return () => window.clearInterval(timer);
  }, []);

  return (
    <Card title="Resource use" id="telemetry">
      {loadError && <Notice tone="error">{loadError}</Notice>}
      {stats === null && !loadError && <LoadingBlock />}
      {stats && (
        <dl class="server-facts" aria-label="Current resource use">
          <dt>CPU</dt>
          <dd>{stats.cpuPercent.toFixed(1)} %</dd>
          <dt>Memory</dt>
          <dd>{stats.ramPercent.toFixed(1)} %</dd>
          <dt>Disk</dt>
          <dd>
            {stats.diskPercent.toFixed(1)} % ({formatMB(stats.diskUsedMB)} of {formatMB(stats.diskTotalMB)})
          </dd>
        </dl>
      )}
      {history && <TelemetryChart points={history} />}
    </Card>
  );
}

function MaintenanceCard() {
  const { flash, say, failed, run, isRunning } = useCardAction();

  const start = async (what: string, action: () => Promise<{ message: string }>) => {
    if (what === 'redis') {
      const sure = await confirmAction({
        title: 'Flush the Redis cache?',
        message: 'Every key of every Redis database is removed. Sites rebuild their caches as they are visited.',
        confirmLabel: 'Flush',
        danger: true,
      });
      if (!sure) {
        return;
      }
    }
    await run(async () => say('success', (await action()).message), { key: what, failed });
  };

  return (
    <Card title="Maintenance" id="maintenance">
      {flash && <Notice tone={flash.tone}>{flash.text}</Notice>}
      <div class="form-actions">
        <Button variant="secondary" busy={isRunning('nginx')} onClick={() => void start('nginx', restartNginx)}>
          Restart nginx
        </Button>
        <Button variant="danger" busy={isRunning('redis')} onClick={() => void start('redis', flushRedis)}>
          Flush Redis cache
        </Button>
      </div>
    </Card>
  );
}

export function ServerScreen() {
  return (
    <>
      <PageHeader title="Server status" description="The host's services, security settings and resource use." />
      <div class="stack">
        <TelemetryCard />
        <ServicesCard />
        <SecurityCard />
        <MaintenanceCard />
      </div>
    </>
  );
}
