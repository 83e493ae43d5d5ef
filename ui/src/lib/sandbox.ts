/** What the backend says about confining commands here (sandbox_status). */
export interface SandboxStatus {
  /** What confines commands ("Landlock (version 7)"), or null when nothing can. */
  mechanism: string | null;
  /** Why nothing can, when nothing can. */
  problem: string | null;
  /** Whether the sandbox can close the network to a command. */
  networkClosable: boolean;
  /** The folders commands may write in when the list is left empty. */
  defaultWritable: string[];
  trialAvailable: boolean;
  trialProblem: string | null;
}

export type SandboxLevel = 'off' | 'workspace' | 'strict';

export const SANDBOX_LEVELS: { level: SandboxLevel; label: string; description: string }[] = [
  { level: 'off', label: 'Off', description: 'Commands run with all of your rights, as in a terminal.' },
  {
    level: 'workspace',
    label: 'Workspace',
    description: 'Commands read what you can read but write only in the folders below.',
  },
  {
    level: 'strict',
    label: 'Strict',
    description: 'As Workspace, with no network, and your keys, keyrings, browser profiles and Zarn’s own data closed.',
  },
];

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** Reads a sandbox_status answer; null when it is not one. */
export function readSandboxStatus(answer: unknown): SandboxStatus | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  if (text(a.mechanism) === null && text(a.problem) === null) return null;
  return {
    mechanism: text(a.mechanism),
    problem: text(a.problem),
    networkClosable: a.networkClosable === true,
    defaultWritable: Array.isArray(a.defaultWritable) ? a.defaultWritable.filter((f): f is string => typeof f === 'string') : [],
    trialAvailable: a.trialAvailable === true,
    trialProblem: text(a.trialProblem),
  };
}

/** The level the settings hold; anything unknown reads as strict, as the backend treats it. */
export function levelOf(value: unknown): SandboxLevel {
  return value === 'off' || value === 'workspace' ? value : value === undefined ? 'off' : 'strict';
}

/** The writable folders the settings hold (an empty list means the defaults). */
export function foldersOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((f): f is string => typeof f === 'string') : [];
}
