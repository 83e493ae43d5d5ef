import { createStore } from './store';

export interface WorkflowSchedule {
  type: string;
  hour?: number | null;
  minute?: number | null;
  dayOfWeek?: number | null;
}

/** A workflow record as the backend sends it; members the page does not use travel along. */
export interface Workflow {
  id: string;
  name?: string;
  prompt?: string;
  schedule?: WorkflowSchedule;
  enabled?: boolean;
  createdAt?: number;
  lastRun?: number | null;
  nextRun?: number | null;
  lastStatus?: string | null;
  lastOutput?: string | null;
  [key: string]: unknown;
}

export function isWorkflow(value: unknown): value is Workflow {
  return !!value && typeof value === 'object' && typeof (value as { id?: unknown }).id === 'string';
}

/** A list of workflows from a command result or an event, or null when it is not a list. */
export function readWorkflowList(value: unknown): Workflow[] | null {
  return Array.isArray(value) ? value.filter(isWorkflow) : null;
}

export function createWorkflowListStore() {
  const store = createStore<{ workflows: Workflow[] }>({ workflows: [] });
  const list = () => store.get().workflows;
  return {
    get: store.get,
    subscribe: store.subscribe,
    setWorkflows: (workflows: Workflow[]) => store.merge({ workflows }),
    upsert(workflow: Workflow) {
      const found = list().some((w) => w.id === workflow.id);
      store.merge({
        workflows: found ? list().map((w) => (w.id === workflow.id ? workflow : w)) : [...list(), workflow],
      });
    },
    remove: (id: string) => store.merge({ workflows: list().filter((w) => w.id !== id) }),
  };
}
export type WorkflowListStore = ReturnType<typeof createWorkflowListStore>;
