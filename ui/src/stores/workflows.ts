import { createStore } from './store';

export interface Workflow {
  id: string;
  [key: string]: unknown;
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
