import { History, Mic } from 'lucide-preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import {
  cpuColour,
  cpuText,
  osLabel,
  paceStats,
  ramColour,
  ramText,
  readStats,
  type SystemStats,
} from '../lib/stats';
import { useBackendEvent } from '../lib/useBackendEvent';
import { chatStore, uiStore, voiceStore } from '../stores';
import { useStore } from '../stores/store';
import { LineIcon } from './icons';
import { ProfileControl } from './ProfileControl';

function clockText(): string {
  return new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function Clock() {
  const [now, setNow] = useState(clockText);
  useEffect(() => {
    const timer = setInterval(() => setNow(clockText()), 30_000);
    return () => clearInterval(timer);
  }, []);
  return <span class="status-clock">{now}</span>;
}

export function statusOf(isStreaming: boolean, runningCount: number): 'thinking' | 'running' | 'ready' {
  if (isStreaming) return 'thinking';
  if (runningCount > 0) return 'running';
  return 'ready';
}

function call(channel: string) {
  bridge().invoke(channel).catch(() => {});
}

/**
 * The statistics line. New figures arrive every two seconds, so it is a view of its own: an
 * update draws only these few spans, and writes only the texts and colours that changed. While
 * the page holds still they are drawn less often (see `paceStats`).
 */
function StatsBar() {
  const [stats, setStats] = useState<SystemStats | null>(null);
  const pace = useMemo(() => {
    const root = document.documentElement;
    return paceStats(setStats, () => root.hasAttribute('data-still'));
  }, []);

  useEffect(() => {
    bridge()
      .invoke('system:stats')
      .then((result) => {
        const s = readStats(result);
        if (s) setStats(s);
      })
      .catch(() => {});
    const observer = new MutationObserver(() => pace.stillnessChanged());
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-still'] });
    return () => observer.disconnect();
  }, [pace]);
  useBackendEvent('system:stats', (payload) => {
    const s = readStats(payload);
    if (s) pace.offer(s);
  });

  return (
    <div class="statsbar" data-window-drag>
      <span class="stat-label">CPU</span>
      <span class="stat-value" data-stat="cpu" style={{ color: cpuColour(stats) }}>
        {cpuText(stats)}
      </span>
      <span class="stat-sep" />
      <span class="stat-label">RAM</span>
      <span class="stat-value" data-stat="ram" style={{ color: ramColour(stats) }}>
        {ramText(stats)}
      </span>
      <span class="stat-sep" />
      <span class="stat-os" data-stat="os">
        {osLabel(stats)}
      </span>
    </div>
  );
}

export function TitleBar() {
  const { isStreaming } = useStore(chatStore);
  const { runningCount, tab } = useStore(uiStore);
  const { isWakeWordActive } = useStore(voiceStore);

  const status = statusOf(isStreaming, runningCount);
  return (
    <header class="titlebar-wrap">
      <div class="titlebar" data-window-drag>
        <div class="window-buttons">
          <button class="win-btn win-close" title="Close" aria-label="Close" onClick={() => call('window:close')} />
          <button class="win-btn win-min" title="Minimize" aria-label="Minimize" onClick={() => call('window:minimize')} />
          <button class="win-btn win-max" title="Maximize" aria-label="Maximize" onClick={() => call('window:toggleMaximize')} />
        </div>
        <div class="titlebar-name">ZARN DESK</div>
        <div class="titlebar-right">
          {isWakeWordActive && (
            // The microphone stays open while the wake phrase is awaited: that must always show.
            <span
              class="title-icon-btn active mic-live"
              role="status"
              title="Microphone on: listening for 'Hey Zarn'"
              aria-label="Microphone on: listening for 'Hey Zarn'"
              style={{ color: 'oklch(65% 0.2 25)' }}
            >
              <LineIcon icon={Mic} size={13} />
            </span>
          )}
          <div class="status-chip" data-status={status}>
            <span class={`status-dot ${status}`} />
            <span class="status-word">{status}</span>
            <span class="status-sep" />
            <Clock />
          </div>
          <button
            class={tab === 'history' ? 'title-icon-btn active' : 'title-icon-btn'}
            title="History"
            aria-label="History"
            aria-pressed={tab === 'history'}
            onClick={() => uiStore.setTab(tab === 'history' ? 'ask' : 'history')}
          >
            <LineIcon icon={History} size={13} />
          </button>
          <ProfileControl />
        </div>
      </div>
      <StatsBar />
    </header>
  );
}
