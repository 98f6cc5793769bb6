// Crontab lines as the cron screens read and build them: five schedule fields, one blank each,
// then the command exactly as typed. The checks here say what is wrong before anything is sent;
// the panel checks the line again and crontab itself checks the schedule on install.

export type CronFieldKey = 'minute' | 'hour' | 'day' | 'month' | 'weekday';

export const CRON_FIELD_KEYS: CronFieldKey[] = ['minute', 'hour', 'day', 'month', 'weekday'];

export type CronFields = Record<CronFieldKey, string>;

interface FieldRule {
  label: string;
  hint: string;
  low: number;
  high: number;
  // Three-letter names crontab accepts in place of numbers, starting at `low`.
  names?: string[];
}

export const CRON_FIELD_RULES: Record<CronFieldKey, FieldRule> = {
  minute: { label: 'Minute', hint: '0–59', low: 0, high: 59 },
  hour: { label: 'Hour', hint: '0–23', low: 0, high: 23 },
  day: { label: 'Day of month', hint: '1–31', low: 1, high: 31 },
  month: {
    label: 'Month',
    hint: '1–12 or JAN–DEC',
    low: 1,
    high: 12,
    names: ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'],
  },
  // 0 and 7 are both Sunday.
  weekday: { label: 'Weekday', hint: '0–7 or SUN–SAT; 0 and 7 are Sunday', low: 0, high: 7, names: ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'] },
};

export interface CronPreset {
  label: string;
  schedule: string;
}

export const CRON_PRESETS: CronPreset[] = [
  { label: 'Every minute', schedule: '* * * * *' },
  { label: 'Every 5 minutes', schedule: '*/5 * * * *' },
  { label: 'Every 15 minutes', schedule: '*/15 * * * *' },
  { label: 'Twice an hour', schedule: '0,30 * * * *' },
  { label: 'Once an hour', schedule: '0 * * * *' },
  { label: 'Twice a day', schedule: '0 0,12 * * *' },
  { label: 'Once a day, at midnight', schedule: '0 0 * * *' },
  { label: 'Once a week, Sunday at midnight', schedule: '0 0 * * 0' },
  { label: 'On the 1st and 15th of the month', schedule: '0 0 1,15 * *' },
  { label: 'Once a month, on the 1st', schedule: '0 0 1 * *' },
  { label: 'Once a year, on 1 January', schedule: '0 0 1 1 *' },
];

// The panel's own limits on a line: fields of 1 to 40 of these characters, a command of at most
// 2000 bytes on one line.
const FIELD_CHARACTERS = /^[0-9A-Za-z*/,-]{1,40}$/;
export const MAX_COMMAND_BYTES = 2000;

export function scheduleOf(fields: CronFields): string {
  return CRON_FIELD_KEYS.map((key) => fields[key].trim()).join(' ');
}

export function fieldsOf(schedule: string): CronFields {
  const parts = schedule.trim().split(/\s+/);
  const fields = {} as CronFields;
  CRON_FIELD_KEYS.forEach((key, index) => {
    fields[key] = parts[index] ?? '';
  });
  return fields;
}

export function lineOf(fields: CronFields, command: string): string {
  return `${scheduleOf(fields)} ${command}`;
}

export function presetOf(schedule: string): CronPreset | undefined {
  return CRON_PRESETS.find((preset) => preset.schedule === schedule);
}

export interface ParsedCronLine {
  line: string;
  fields: CronFields;
  command: string;
}

// A job line the form can edit: five schedule fields and a command. Other lines the crontab may
// hold (an "@reboot" job, a VARIABLE=value setting) are listed as they are and only deleted.
export function parseCronLine(line: string): ParsedCronLine | null {
  const match = /^(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S.*)$/.exec(line);
  if (!match) {
    return null;
  }
  const values = match.slice(1, 6);
  if (!values.every((value) => FIELD_CHARACTERS.test(value))) {
    return null;
  }
  const fields = {} as CronFields;
  CRON_FIELD_KEYS.forEach((key, index) => {
    fields[key] = values[index];
  });
  return { line, fields, command: match[6] };
}

function valueProblem(text: string, rule: FieldRule): string {
  if (/^\d+$/.test(text)) {
    const number = Number(text);
    return number >= rule.low && number <= rule.high ? '' : `Use ${rule.low} to ${rule.high}`;
  }
  if (rule.names?.includes(text.toLowerCase())) {
    return '';
  }
  return rule.names ? `Use a number from ${rule.low} to ${rule.high} or a name such as ${rule.names[1].toUpperCase()}` : `Use a number from ${rule.low} to ${rule.high}`;
}

// One list element: "*", a value, or a range "a-b", each with an optional step "/n".
function elementProblem(element: string, rule: FieldRule): string {
  const [base, step, extra] = element.split('/');
  if (extra !== undefined || base === '' || (step !== undefined && !/^[1-9]\d*$/.test(step))) {
    return 'Write a step as */n or a-b/n, with n from 1 up';
  }
  if (base === '*') {
    return '';
  }
  const ends = base.split('-');
  if (ends.length > 2 || ends.some((end) => end === '')) {
    return 'Write a range as a-b';
  }
  for (const end of ends) {
    const problem = valueProblem(end, rule);
    if (problem) {
      return problem;
    }
  }
  return '';
}

export function cronFieldProblem(key: CronFieldKey, value: string): string {
  const text = value.trim();
  if (text === '') {
    return 'Enter a value, or * for every one';
  }
  if (!FIELD_CHARACTERS.test(text)) {
    return 'Use only digits, names, *, /, commas and - (at most 40 characters)';
  }
  const rule = CRON_FIELD_RULES[key];
  for (const element of text.split(',')) {
    const problem = elementProblem(element, rule);
    if (problem) {
      return problem;
    }
  }
  return '';
}

export function cronCommandProblem(command: string): string {
  if (command.trim() === '') {
    return 'Enter the command to run';
  }
  if (/[\r\n\0]/.test(command)) {
    return 'The command must be one line';
  }
  if (new TextEncoder().encode(command).length > MAX_COMMAND_BYTES) {
    return `The command can be at most ${MAX_COMMAND_BYTES} bytes long`;
  }
  return '';
}
