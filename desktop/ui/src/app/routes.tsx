import { lazy, Suspense, useState, type ComponentType } from 'react';
import { Navigate, Outlet, Route, Routes, useOutletContext } from 'react-router';
import { useOrganizations } from './auth';
import { AppLayout } from './AppLayout';
import { EventsProvider } from './events';
import { ServerDataProvider } from './serverData';
import { ChatCanvasProvider } from '../chat/canvas';
import { ConversationProvider } from '../chat/conversation';
import { desktopNav, phoneNav, useDemoFeatures } from './nav';
import { useServerPort } from './server';
import { isPhoneShell, savedComputerAddress } from '../lib/runMode';
// Each page's code loads when the page is first shown; the shell, sign-in
// and the layout come with the first load. The page the interface opens on is
// fetched at once, beside the sign-in, rather than after it (`opening`
// matches the address it was opened at). A page whose code is at hand when it
// mounts is drawn at once: through the lazy boundary it would first show the
// fallback, and the boundary holds a fallback on screen for a while.
const opened = typeof window === 'undefined' ? '' : window.location.pathname;
const page = <K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K, opening?: RegExp) => {
  let ready: ComponentType | null = null;
  const fetch = () => load().then((m): ComponentType => (ready = m[name]));
  if (opening?.test(opened)) void fetch().catch(() => undefined);
  const Lazy: ComponentType = lazy(() => fetch().then((C) => ({ default: C })));
  return function Page() {
    // Chosen once per mount, so a page is never swapped under its own state.
    const [Shown] = useState(() => ready ?? Lazy);
    return <Shown />;
  };
};
const LoginPage = page(() => import('../pages/LoginPage'), 'LoginPage', /^\/login\/?$/);
const PairPage = page(() => import('../settings/PairPage'), 'PairPage', /^\/pair\/?$/);
const ChatPage = page(() => import('../chat/ChatPage'), 'ChatPage', /^\/(chat\/?)?$/);
const MarketplacePage = page(() => import('../settings/MarketplacePage'), 'MarketplacePage', /^\/marketplace(\/|$)/);
const SettingsPage = page(() => import('../settings/SettingsPage'), 'SettingsPage', /^\/settings\/?$/);
const FleetPage = page(() => import('../fleet/FleetPage'), 'FleetPage', /^\/fleet(\/|$)/);
const FleetDesktopsPage = page(() => import('../fleet/FleetPage'), 'FleetDesktopsPage');
const DrivesPage = page(() => import('../drives/DrivesPage'), 'DrivesPage', /^\/drives(\/|$)/);
const AgentsPage = page(() => import('../roster/AgentsPage'), 'AgentsPage', /^\/agents\/?$/);
const SkillsPage = page(() => import('../roster/SkillsPage'), 'SkillsPage', /^\/skills\/?$/);
const PassportsPage = page(() => import('../settings/PassportsPage'), 'PassportsPage', /^\/passports\/?$/);
const DashboardPage = page(() => import('../tasks/DashboardPage'), 'DashboardPage', /^\/dashboard\/?$/);
const TasksPage = page(() => import('../tasks/TasksPage'), 'TasksPage', /^\/tasks\/?$/);

// While a page's code loads its area stays empty (the layout around it is
// shown). The boundary stays mounted across pages, so moving to a page not yet
// loaded keeps the current one on screen until the next is ready (the router
// moves in a transition).
function PageArea() {
  const context = useOutletContext();
  return (
    <Suspense fallback={<div aria-busy="true" className="h-full" />}>
      <Outlet context={context} />
    </Suspense>
  );
}

function SignedInLayout() {
  const { marketplace } = useDemoFeatures();
  const { activeOrgId } = useOrganizations();
  const { port } = useServerPort();
  if (isPhoneShell() && savedComputerAddress() === '') return <Navigate to="/pair" replace />;
  const base = isPhoneShell() ? phoneNav : desktopNav;
  const nav = marketplace ? base : base.filter((i) => i.to !== '/marketplace');
  return (
    <EventsProvider orgId={activeOrgId} port={port}>
      <ServerDataProvider>
        <ConversationProvider>
          <ChatCanvasProvider>
            <AppLayout nav={nav} />
          </ChatCanvasProvider>
        </ConversationProvider>
      </ServerDataProvider>
    </EventsProvider>
  );
}

function DemoOnly({ children }: { children: React.ReactNode }) {
  const { marketplace } = useDemoFeatures();
  return marketplace ? <>{children}</> : <Navigate to="/" replace />;
}

export function AppRoutes() {
  return (
    <Suspense fallback={null}>
      <Routes>
        <Route path="/login" element={<LoginPage />} />
        <Route path="/pair" element={<PairPage />} />
        <Route element={<SignedInLayout />}>
          <Route element={<PageArea />}>
            <Route path="/" element={<Navigate to="/chat" replace />} />
            <Route path="/dashboard" element={<DashboardPage />} />
            <Route path="/tasks" element={<TasksPage />} />
            <Route path="/agents" element={<AgentsPage />} />
            <Route path="/skills" element={<SkillsPage />} />
            <Route path="/drives" element={<DrivesPage />} />
            <Route path="drives/:driveId" element={<DrivesPage />} />
            <Route path="/fleet" element={<FleetPage />} />
            <Route path="fleet/desktops" element={<FleetDesktopsPage />} />
            <Route path="fleet/:computerId" element={<FleetPage />} />
            {['/marketplace', '/marketplace/agents', '/marketplace/skills'].map((p) => (
              <Route key={p} path={p} element={<DemoOnly><MarketplacePage /></DemoOnly>} />
            ))}
            <Route path="/passports" element={<PassportsPage />} />
            <Route path="/chat" element={<ChatPage />} />
            <Route path="/settings" element={<SettingsPage />} />
            <Route path="album" element={<Navigate to="/agents" replace />} />
            <Route path="disks" element={<Navigate to="/drives" replace />} />
            <Route path="workspaces" element={<Navigate to="/drives" replace />} />
            <Route path="murvos" element={<Navigate to="/tasks" replace />} />
            <Route path="builder" element={<Navigate to="/tasks" replace />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Route>
        </Route>
      </Routes>
    </Suspense>
  );
}
