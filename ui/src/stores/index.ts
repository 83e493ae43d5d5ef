import { bridge } from '../bridge';
import { createAccountStore } from './account';
import { createChatStore } from './chat';
import { createConsentStore } from './consent';
import { createDraftStore } from './draft';
import { createEmotionStore } from './emotion';
import { createServerFeatureStore } from './serverFeatures';
import { createServerRequestStore } from './serverRequests';
import { createSettingsStore } from './settings';
import { createUiStore } from './ui';
import { createVoiceStore } from './voice';
import { createWorkflowListStore } from './workflows';

// The page's single instances; views import these, tests build their own.
export const settingsStore = createSettingsStore();
export const uiStore = createUiStore();
export const chatStore = createChatStore();
export const emotionStore = createEmotionStore();
export const voiceStore = createVoiceStore();
export const accountStore = createAccountStore(() => bridge().invoke('auth:getMe'));
export const workflowListStore = createWorkflowListStore();
export const consentStore = createConsentStore();
export const draftStore = createDraftStore();
export const serverFeatureStore = createServerFeatureStore((channel, args) => bridge().invoke(channel, args));
export const serverRequestStore = createServerRequestStore((channel, args) => bridge().invoke(channel, args));
