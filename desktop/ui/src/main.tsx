import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import './styles.css';
import { AuthProvider, OrganizationsProvider, beginSessionRestore } from './app/auth';
import { AppRoutes } from './app/routes';
import { installPhoneAdjustments, installScrollIndicator } from './app/startup';
import { ThemeProvider } from './app/theme';
import { ConfirmHost } from './components/ConfirmDialog';
import { isPhoneShell } from './lib/runMode';

installScrollIndicator();
if (isPhoneShell()) installPhoneAdjustments();

beginSessionRestore();

const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');

createRoot(root).render(
  <StrictMode>
    <BrowserRouter>
      <ThemeProvider>
        <AuthProvider>
          <OrganizationsProvider>
            <ConfirmHost />
            <AppRoutes />
          </OrganizationsProvider>
        </AuthProvider>
      </ThemeProvider>
    </BrowserRouter>
  </StrictMode>,
);
