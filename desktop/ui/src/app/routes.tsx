import { Navigate, Route, Routes } from 'react-router';
import { useOrganizations } from './auth';
import { AppLayout } from './AppLayout';
import { EventsProvider } from './events';
import { ServerDataProvider } from './serverData';
import { ChatCanvasProvider } from '../chat/canvas';
import { ConversationProvider } from '../chat/conversation';
import { desktopNav, phoneNav, useDemoFeatures } from './nav';
import { useServerPort } from './server';
import { isPhoneShell, savedComputerAddress } from '../lib/runMode';
import { LoginPage } from '../pages/LoginPage';
import { ChatPage } from '../chat/ChatPage';
import { MarketplacePage } from '../settings/MarketplacePage';
import { SettingsPage } from '../settings/SettingsPage';
import { PairPage } from '../settings/PairPage';
import { FleetDesktopsPage, FleetPage } from '../fleet/FleetPage';
import { DrivesPage } from '../drives/DrivesPage';
import { AgentsPage } from '../roster/AgentsPage';
import { SkillsPage } from '../roster/SkillsPage';
import { PassportsPage } from '../settings/PassportsPage';
import { DashboardPage } from '../tasks/DashboardPage';
import { TasksPage } from '../tasks/TasksPage';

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
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route path="/pair" element={<PairPage />} />
      <Route element={<SignedInLayout />}>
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
    </Routes>
  );
}
