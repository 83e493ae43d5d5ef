// A plan and two helper agents, end to end: the real agent keeps a plan and hands two tasks to
// helpers, whose requests the scripted core service tells apart by their task. One helper's
// command waits on a gate file, so the Running tab is seen while it works and the other is done.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, expect, it } from 'vitest';
import { freshHome, landing, openPage, scratchDir, shootBothThemes, startBackend, startFakeServer, stopStarted, waitFor, writeSettings } from './harness';

afterEach(stopStarted);

const sse = (text: string) => ({ data: `data: ${JSON.stringify({ text })}\n\n` });
const answer = (...texts: string[]) => ({ chunks: texts.map(sse) });
const plan = (...steps: [string, string][]) =>
  `<update_plan>${steps.map(([status, text]) => `<step status="${status}">${text}</step>`).join('')}</update_plan>`;

const texts = (page: Page, selector: string) => page.$$eval(selector, (els) => els.map((e) => e.textContent ?? ''));

it('shows the plan and each helper with its tool cards while they work, and keeps the plan in the record', async () => {
  const fake = await startFakeServer();
  const dir = scratchDir('helpers');
  writeFileSync(join(dir, 'guide.md'), '# Guide');
  writeFileSync(join(dir, 'faq.md'), '# FAQ');
  const gate = join(dir, 'gate');
  const testsTask = 'Task one: run the test suite and report the count';
  const docsTask = 'Task two: list the docs folder';
  await fake.script('/api/chat/stream', [
    answer(
      'Splitting this up. ',
      plan(['done', 'Look at the project'], ['in_progress', 'Run tests and read docs in parallel'], ['pending', 'Sum up']),
      `<spawn_agents><agent name="tests" tools="execute_command">${testsTask}</agent>` +
        `<agent name="docs" tools="list_files">${docsTask}</agent></spawn_agents>`,
    ),
    answer(plan(['done', 'Look at the project'], ['done', 'Run tests and read docs in parallel'], ['done', 'Sum up'])),
    answer('All 12 tests pass and there are two docs.'),
  ]);
  const helper = (task: string, responses: unknown[]) =>
    fetch(`${fake.url}/__script`, { method: 'POST', body: JSON.stringify({ path: '/api/chat/stream', when: task, responses }) });
  await helper(testsTask, [
    answer(`<execute_command><command>while [ ! -e '${gate}' ]; do sleep 0.05; done; echo 12 passed</command></execute_command>`),
    answer('All 12 tests pass.'),
  ]);
  await helper(docsTask, [answer(`<list_files><path>${dir}</path><pattern>*.md</pattern></list_files>`), answer('Two docs: guide and faq.')]);

  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light' });
  const backend = await startBackend({ home, env: { ZARN_ENDPOINT: fake.url, ZARN_CORE_API_KEY: 'e2e-core-key' } });
  const page = (await openPage(backend.url)).page;
  await landing(page);
  await page.fill('.palette-query', 'Check the tests and the docs');
  await page.press('.palette-query', 'Enter');
  await page.click('.mode-tab:text-is("Running")');

  // "docs" has finished; "tests" waits on its gate with its command running.
  await page.waitForSelector('.agent-node.helper[data-agent="docs"][data-state="done"]');
  await page.waitForSelector('.agent-node.helper[data-agent="tests"] .tool-card[data-status="running"]');
  expect(await texts(page, '.plan-card .plan-step')).toEqual(['Look at the project', 'Run tests and read docs in parallel', 'Sum up']);
  expect(await page.$$eval('.plan-card .plan-step', (els) => els.map((e) => e.getAttribute('data-status')))).toEqual(['done', 'in_progress', 'pending']);
  expect(await texts(page, '.agent-node.parent .agent-current')).toEqual(['spawn_agents']);
  expect(await texts(page, '.agent-node.helper .agent-name')).toEqual(['tests', 'docs']);
  expect(await texts(page, '.agent-node.helper[data-agent="tests"] .status-pill')).toEqual(['running']);
  expect((await texts(page, '.agent-node.helper[data-agent="tests"] .agent-current'))[0]).toMatch(/^execute_command: while \[ ! -e /);
  expect(await page.$$eval('.agent-node.helper[data-agent="docs"] .tool-card', (els) => els.map((e) => `${e.getAttribute('data-tool')}:${e.getAttribute('data-status')}`))).toEqual([
    'list_files:success',
  ]);
  await page.waitForFunction(() => /^00:0[1-9]$/.test(document.querySelector('.agent-node.helper[data-agent="tests"] .agent-time')?.textContent ?? ''));
  await shootBothThemes(page, 'tab-running-helpers');

  writeFileSync(gate, '');
  await page.waitForFunction(() => document.querySelector('.badge')?.textContent === 'Done');
  expect(await page.$$eval('.plan-card .plan-step', (els) => els.map((e) => e.getAttribute('data-status')))).toEqual(['done', 'done', 'done']);
  expect(await page.$$eval('.agent-node.helper', (els) => els.map((e) => e.getAttribute('data-state')))).toEqual(['done', 'done']);

  // The conversation: the plan folded above the answer, one card for the helpers.
  await page.click('.mode-tab:text-is("Ask")');
  await page.waitForSelector('.msg-row.assistant .markdown:has-text("All 12 tests pass and there are two docs.")');
  expect(await page.$$eval('.tool-list .tool-card', (els) => els.map((e) => e.getAttribute('data-tool')))).toEqual(['spawn_agents']);
  await page.click('.spawn-card .tool-card-head');
  expect(await texts(page, '.spawn-card .agent-node .agent-name')).toEqual(['tests', 'docs']);
  await page.click('.plan-fold-head');
  expect(await texts(page, '.plan-fold .plan-progress')).toEqual(['3 of 3 done']);
  await shootBothThemes(page, 'conversation-helpers');

  // The helpers' words stayed theirs; the plan was recorded with the answer and comes back with it.
  const recorded = await waitFor('the recorded conversation', async () => {
    const list = (await backend.invoke('history_list', {})).body.result as { conversations: { id: string }[] };
    return list.conversations[0]?.id;
  });
  const detail = (await backend.invoke('history_get', { id: recorded })).body.result as { messages: { role: string; content: string }[] };
  expect(detail.messages.filter((m) => m.role === 'assistant').map((m) => m.content)).toEqual([
    'Splitting this up.',
    'All 12 tests pass and there are two docs.',
  ]);
  await page.reload();
  await landing(page);
  await page.click('.recent-item');
  await page.waitForSelector('.plan-fold');
  expect(await texts(page, '.plan-fold .plan-progress')).toEqual(['3 of 3 done']);
});
