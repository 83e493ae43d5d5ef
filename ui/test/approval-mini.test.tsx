import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, expect, it, vi } from 'vitest';
import type { ChatController } from '../src/chat/controller';
import { chatStore, uiStore } from '../src/stores';
import { App } from '../src/views/App';
import { installBridge, silenceVoice } from './page-stubs';

afterEach(async () => {
  await act(() => render(null, document.body));
  chatStore.clearApprovals();
  uiStore.setIsMini(false);
});

it('a pending approval in mini mode asks for the normal window and shows the conversation', async () => {
  const invoke = vi.fn(async (channel: string) => (channel === 'settings:load' ? { onboardingDone: true } : null));
  installBridge(invoke);
  silenceVoice();
  const noop = () => {};
  const controller = { sendMessage: noop, stop: noop, handleEvent: noop, answerApproval: async () => {} } as unknown as ChatController;
  uiStore.setTab('settings');
  uiStore.setIsMini(true);
  await act(() => render(<App controller={controller} />, document.body));
  expect(invoke).not.toHaveBeenCalledWith('window:toggleMini', undefined);
  await act(() => chatStore.addApproval({ id: 'r1', name: 'write_file', args: { path: '/tmp/x' }, rememberAs: 'write_file' }));
  expect(invoke.mock.calls.filter(([c]) => c === 'window:toggleMini')).toHaveLength(1);
  expect(uiStore.get()).toMatchObject({ tab: 'ask', hasInteracted: true });
  // The shell answers with the mode change; the card is then in the conversation.
  await act(() => uiStore.setIsMini(false));
  expect(document.querySelector('.approval-card[data-approval="r1"]')).not.toBeNull();
  expect(invoke.mock.calls.filter(([c]) => c === 'window:toggleMini')).toHaveLength(1);
});
